/*
 * Opens a session on the SoftHSM2 token with a given label through pkcs11::Module, in the test's
 * process, and reads objects and attributes back from it. The constructor loads and initializes
 * the module, takes the first slot whose token label matches, opens a read-write session and logs
 * in when a PIN is given. ok() reports only whether that session exists. find, attribute, flag and
 * number all use that one session, and the destructor closes it and finalizes the module.
 */
#include "token_objects.h"

#include <cstring>

namespace testing_support {

TokenObjects::TokenObjects(const std::string& module_path, const std::string& label, const std::string& pin)
    : module_(pkcs11::Module::load(module_path))
{
    // A module that fails to load leaves session_ at zero: ok() is false and the destructor
    // returns at once.
    if (!module_)
        return;
    (void)module_->initialize();
    for (CK_SLOT_ID s : module_->slot_list()) {
        auto info = module_->token_info(s);
        if (info.ok() && info->label == label) {
            slot_ = s;
            serial_ = info->serial;
            CK_SESSION_HANDLE h = 0;
            if (!module_->open_session(s, CKF_SERIAL_SESSION | CKF_RW_SESSION, h).ok())
                return;
            session_ = h;
            // A failed login is not reported; ok() still holds because the session is open.
            if (!pin.empty())
                (void)module_->login(h, CKU_USER, pin);
            return;
        }
    }
}

TokenObjects::~TokenObjects()
{
    if (!module_)
        return;
    if (session_)
        (void)module_->close_session(session_);
    (void)module_->finalize();
}

std::vector<CK_OBJECT_HANDLE> TokenObjects::find(CK_OBJECT_CLASS cls, const Bytes& id)
{
    pkcs11::AttributeTemplate t;
    t.add_ulong(CKA_CLASS, cls).add_bytes(CKA_ID, id);
    // At most 16 handles are asked for; a failed search gives an empty list, the same as no match.
    auto found = module_->find(session_, t, 16);
    return found.ok() ? *found : std::vector<CK_OBJECT_HANDLE>{};
}

std::optional<Bytes> TokenObjects::attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
{
    auto v = module_->get_attributes(session_, object, {type});
    if (!v.ok())
        return std::nullopt;
    // Only one type was asked for, so the first value is the one wanted.
    return v->front();
}

std::optional<bool> TokenObjects::flag(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
{
    auto v = attribute(object, type);
    // A boolean must be exactly one byte; any other length, like a failed read, gives nothing.
    if (!v || v->size() != 1)
        return std::nullopt;
    return (*v)[0] != 0;
}

std::optional<CK_ULONG> TokenObjects::number(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
{
    auto v = attribute(object, type);
    // The value must be exactly sizeof(CK_ULONG) bytes, e.g. 8 where CK_ULONG is 64-bit, and is
    // copied in the host's byte order.
    if (!v || v->size() != sizeof(CK_ULONG))
        return std::nullopt;
    CK_ULONG n = 0;
    std::memcpy(&n, v->data(), sizeof n);
    return n;
}

}  // namespace testing_support
