#pragma once
// Reads objects back from a SoftHSM2 token through our module layer, in the
// test's own process, after the worker (or the driver) made them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"
#include "pkcs11_module.h"

namespace testing_support {

class TokenObjects {
public:
    // Opens a session on the token with this label and logs in when a PIN is given.
    TokenObjects(const std::string& module_path, const std::string& label, const std::string& pin = "");
    ~TokenObjects();
    TokenObjects(const TokenObjects&) = delete;
    TokenObjects& operator=(const TokenObjects&) = delete;

    bool ok() const { return session_ != 0; }
    pkcs11::Module& module() { return *module_; }
    CK_SESSION_HANDLE session() const { return session_; }
    CK_SLOT_ID slot() const { return slot_; }
    const std::string& serial() const { return serial_; }

    // Every object of the class with this CKA_ID.
    std::vector<CK_OBJECT_HANDLE> find(CK_OBJECT_CLASS cls, const Bytes& id);
    // One attribute's value; nothing when it cannot be read.
    std::optional<Bytes> attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);
    std::optional<bool> flag(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);
    std::optional<CK_ULONG> number(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);

private:
    std::unique_ptr<pkcs11::Module> module_;
    CK_SLOT_ID slot_ = 0;
    CK_SESSION_HANDLE session_ = 0;
    std::string serial_;
};

}  // namespace testing_support
