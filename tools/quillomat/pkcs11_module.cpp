/*
 * Wraps a PKCS#11 module's function list in checked calls. Most methods refuse with
 * CKR_CRYPTOKI_NOT_INITIALIZED once the context is released, then refuse by name when the list
 * lacks the function, and only then call through, turning any result but CKR_OK into an Error from
 * error_of. AttributeTemplate keeps attribute values in storage it owns and builds the
 * CK_ATTRIBUTE array on demand for create, find and key-generation calls. Slot lists, attribute
 * values and signatures are read in two calls, a length query and then a fill, with the module's
 * claimed lengths bounded and checked against the buffer.
 */
#include "pkcs11_module.h"

#include <cstdio>
#include <cstring>

#include "ckr_names.h"
#include "platform.h"

namespace pkcs11 {

// Keeps the raw code beside the text so callers such as login_user can test for a particular
// return value.
Error error_of(CK_RV rv) { return Error{pkcs11_error_text(rv), rv}; }

static Status check(CK_RV rv) { return rv == CKR_OK ? Status::success() : Status(error_of(rv)); }

// No value this program reads comes near this: a larger claim is a module's fault,
// not a length to allocate.
constexpr CK_ULONG max_value_length = 1 << 20;

static Error missing(const char* function)
{
    return Error{std::string("pkcs11: the module's function list has no ") + function};
}

// Formats an attribute type for error texts, for example 0x11 for type 17.
static std::string hex_of(CK_ULONG n)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(n));
    return text;
}

// --- AttributeTemplate ---------------------------------------------------------

AttributeTemplate& AttributeTemplate::add_ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    // Stored in the host's native layout, as CK_ULONG attributes are passed to the module.
    Bytes b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    types_.push_back(type);
    values_.push_back(std::move(b));
    return *this;
}

AttributeTemplate& AttributeTemplate::add_bool(CK_ATTRIBUTE_TYPE type, bool value)
{
    types_.push_back(type);
    // A one-byte value holding CK_TRUE or CK_FALSE.
    values_.push_back(Bytes{static_cast<std::uint8_t>(value ? CK_TRUE : CK_FALSE)});
    return *this;
}

AttributeTemplate& AttributeTemplate::add_bytes(CK_ATTRIBUTE_TYPE type, const Bytes& value)
{
    types_.push_back(type);
    values_.push_back(value);
    return *this;
}

AttributeTemplate& AttributeTemplate::add_string(CK_ATTRIBUTE_TYPE type, std::string_view value)
{
    return add_bytes(type, to_bytes(value));
}

CK_ATTRIBUTE* AttributeTemplate::data()
{
    // Rebuilt on every call, pointing into values_, so any later add may move the storage and
    // leave an earlier result dangling.
    view_.resize(types_.size());
    for (std::size_t i = 0; i < types_.size(); ++i) {
        view_[i].type = types_[i];
        // An empty value goes as a null pointer with length 0 rather than a pointer to no storage.
        view_[i].pValue = values_[i].empty() ? nullptr : values_[i].data();
        view_[i].ulValueLen = static_cast<CK_ULONG>(values_[i].size());
    }
    return view_.empty() ? nullptr : view_.data();
}

// --- Module --------------------------------------------------------------------

std::unique_ptr<Module> Module::load(const std::string& path)
{
    void* lib = platform::load_library(path);
    if (!lib)
        return nullptr;
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(platform::library_symbol(lib, "C_GetFunctionList"));
    if (!get_list)
        return nullptr;
    CK_FUNCTION_LIST_PTR list = nullptr;
    // A module that reports success but leaves the list null is also treated as a failure.
    if (get_list(&list) != CKR_OK || !list)
        return nullptr;
    return std::unique_ptr<Module>(new Module(list));
}

// Used first in each method so a released context never reaches the module.
#define NOT_LOADED_GUARD \
    if (!functions_)     \
    return error_of(CKR_CRYPTOKI_NOT_INITIALIZED)
// A list may hold NULL for a function the module lacks: never called through.
#define REQUIRE(function)          \
    if (!functions_->function)     \
    return missing(#function)

Status Module::initialize()
{
    NOT_LOADED_GUARD;
    REQUIRE(C_Initialize);
    // CKF_OS_LOCKING_OK lets the module use the system's own locking, as both threads may call
    // into it.
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    return check(functions_->C_Initialize(&args));
}

Status Module::finalize()
{
    NOT_LOADED_GUARD;
    REQUIRE(C_Finalize);
    // C_Finalize's argument is reserved and must be null.
    return check(functions_->C_Finalize(nullptr));
}

std::vector<CK_SLOT_ID> Module::slot_list()
{
    if (!functions_ || !functions_->C_GetSlotList)
        return {};
    CK_ULONG count = 0;
    // First call with a null buffer asks only for the count of slots with a token.
    if (functions_->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK)
        return {};
    std::vector<CK_SLOT_ID> slots(count);
    // Zero slots needs no second call.
    if (count == 0)
        return slots;
    if (functions_->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK)
        return {};
    // The second call may report fewer slots than the first, so the list is cut to what it wrote;
    // a larger count makes the call fail and gives no slots.
    slots.resize(count);
    return slots;
}

// Some middleware pads with NULs instead of blanks, or mixes the two.
static std::string trimmed(const unsigned char* p, std::size_t n)
{
    // Example: "Token  \0\0" trims to "Token".
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0'))
        --n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

Result<TokenInfo> Module::token_info(CK_SLOT_ID slot)
{
    NOT_LOADED_GUARD;
    REQUIRE(C_GetTokenInfo);
    CK_TOKEN_INFO info{};
    if (CK_RV rv = functions_->C_GetTokenInfo(slot, &info); rv != CKR_OK)
        return error_of(rv);
    return TokenInfo{trimmed(info.label, sizeof info.label), trimmed(info.manufacturerID, sizeof info.manufacturerID),
                     trimmed(info.model, sizeof info.model), trimmed(info.serialNumber, sizeof info.serialNumber)};
}

Status Module::open_session(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE& handle)
{
    // Cleared before the guards so a caller sees 0 on every early failure too.
    handle = 0;
    NOT_LOADED_GUARD;
    REQUIRE(C_OpenSession);
    return check(functions_->C_OpenSession(slot, flags, nullptr, nullptr, &handle));
}

Status Module::close_session(CK_SESSION_HANDLE session)
{
    NOT_LOADED_GUARD;
    REQUIRE(C_CloseSession);
    return check(functions_->C_CloseSession(session));
}

Status Module::login(CK_SESSION_HANDLE session, CK_USER_TYPE user, std::string_view pin)
{
    NOT_LOADED_GUARD;
    REQUIRE(C_Login);
    // C_Login takes a non-const pointer; the module only reads the PIN.
    auto* p = pin.empty() ? nullptr : reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data()));
    return check(functions_->C_Login(session, user, p, static_cast<CK_ULONG>(pin.size())));
}

Status Module::login_user(CK_SESSION_HANDLE session, std::string_view pin)
{
    Status s = login(session, CKU_USER, pin);
    // Any other failure, including a wrong PIN, is passed on unchanged.
    if (!s.ok() && s.error().ckr == CKR_USER_ALREADY_LOGGED_IN)
        return Status::success();
    return s;
}

Status Module::logout(CK_SESSION_HANDLE session)
{
    NOT_LOADED_GUARD;
    REQUIRE(C_Logout);
    return check(functions_->C_Logout(session));
}

Result<std::vector<CK_OBJECT_HANDLE>> Module::find(CK_SESSION_HANDLE session, AttributeTemplate& tmpl, CK_ULONG max)
{
    NOT_LOADED_GUARD;
    // All three before the first: a search once begun must be ended.
    REQUIRE(C_FindObjectsInit);
    REQUIRE(C_FindObjects);
    REQUIRE(C_FindObjectsFinal);
    if (CK_RV rv = functions_->C_FindObjectsInit(session, tmpl.data(), static_cast<CK_ULONG>(tmpl.size()));
        rv != CKR_OK)
        return error_of(rv);
    // Room for at most `max` handles; the search asks for no more.
    std::vector<CK_OBJECT_HANDLE> found(max);
    CK_ULONG count = 0;
    // With max 0, no objects are fetched, but the search is still ended below.
    CK_RV rv = max ? functions_->C_FindObjects(session, found.data(), max, &count) : CKR_OK;
    (void)functions_->C_FindObjectsFinal(session);
    if (rv != CKR_OK)
        return error_of(rv);
    // Clamped in case the module claims more handles than the room given.
    found.resize(count < max ? count : max);
    return found;
}

std::optional<CK_OBJECT_HANDLE> Module::find_first(CK_SESSION_HANDLE session, AttributeTemplate tmpl)
{
    // `tmpl` is owned by this call, so the view from data() stays valid throughout the search.
    auto found = find(session, tmpl, 1);
    if (!found.ok() || found->empty())
        return std::nullopt;
    return found->front();
}

Result<std::vector<Bytes>> Module::get_attributes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                                   const std::vector<CK_ATTRIBUTE_TYPE>& types)
{
    NOT_LOADED_GUARD;
    REQUIRE(C_GetAttributeValue);
    // CKR_OK says every attribute was read: a length marked unavailable, one
    // past the bound or one past the buffer given fails the whole read.
    auto unread = [](const CK_ATTRIBUTE& a) -> std::optional<Error> {
        if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return Error{"pkcs11: C_GetAttributeValue gives no value for attribute " + hex_of(a.type)};
        return std::nullopt;
    };
    auto claimed = [](const CK_ATTRIBUTE& a, const std::string& beyond) {
        return Error{"pkcs11: C_GetAttributeValue claims " + std::to_string(a.ulValueLen) + " bytes for attribute " +
                     hex_of(a.type) + beyond};
    };
    // First pass: null pointers and zero lengths ask only for each value's length.
    std::vector<CK_ATTRIBUTE> attrs(types.size());
    for (std::size_t i = 0; i < types.size(); ++i)
        attrs[i] = CK_ATTRIBUTE{types[i], nullptr, 0};
    if (CK_RV rv = functions_->C_GetAttributeValue(session, object, attrs.data(), static_cast<CK_ULONG>(attrs.size()));
        rv != CKR_OK)
        return error_of(rv);
    std::vector<Bytes> values(types.size());
    for (std::size_t i = 0; i < attrs.size(); ++i) {
        if (auto e = unread(attrs[i]))
            return *e;
        // Checked before allocating, so a module cannot make this allocate an arbitrary amount.
        if (attrs[i].ulValueLen > max_value_length)
            return claimed(attrs[i], ", more than the " + std::to_string(max_value_length) + " taken");
        values[i].resize(attrs[i].ulValueLen);
        // A zero-length value keeps a null pointer for the second pass.
        attrs[i].pValue = values[i].empty() ? nullptr : values[i].data();
    }
    // Second pass fills the buffers sized from the first.
    if (CK_RV rv = functions_->C_GetAttributeValue(session, object, attrs.data(), static_cast<CK_ULONG>(attrs.size()));
        rv != CKR_OK)
        return error_of(rv);
    for (std::size_t i = 0; i < attrs.size(); ++i) {
        if (auto e = unread(attrs[i]))
            return *e;
        // Example: a first pass reporting 300 gives a 300-byte buffer; a second pass then
        // reporting 280 is cut to 280, while 310 fails.
        if (attrs[i].ulValueLen > values[i].size())
            return claimed(attrs[i], " in a buffer of " + std::to_string(values[i].size()));
        // Shrinks each value to the length the module actually wrote.
        values[i].resize(attrs[i].ulValueLen);
    }
    return values;
}

Result<CK_OBJECT_HANDLE> Module::create_object(CK_SESSION_HANDLE session, AttributeTemplate& tmpl)
{
    NOT_LOADED_GUARD;
    REQUIRE(C_CreateObject);
    CK_OBJECT_HANDLE handle = 0;
    if (CK_RV rv = functions_->C_CreateObject(session, tmpl.data(), static_cast<CK_ULONG>(tmpl.size()), &handle);
        rv != CKR_OK)
        return error_of(rv);
    return handle;
}

Status Module::destroy_object(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    NOT_LOADED_GUARD;
    REQUIRE(C_DestroyObject);
    return check(functions_->C_DestroyObject(session, object));
}

Result<std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE>> Module::generate_key_pair(CK_SESSION_HANDLE session,
                                                                                CK_MECHANISM_TYPE mechanism,
                                                                                AttributeTemplate& public_tmpl,
                                                                                AttributeTemplate& private_tmpl)
{
    NOT_LOADED_GUARD;
    REQUIRE(C_GenerateKeyPair);
    // The mechanism carries no parameter, so only mechanisms that need none can be used.
    CK_MECHANISM mech{mechanism, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    CK_RV rv = functions_->C_GenerateKeyPair(session, &mech, public_tmpl.data(),
                                             static_cast<CK_ULONG>(public_tmpl.size()), private_tmpl.data(),
                                             static_cast<CK_ULONG>(private_tmpl.size()), &pub, &priv);
    if (rv != CKR_OK)
        return error_of(rv);
    return std::pair{pub, priv};
}

Status Module::sign_init(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key)
{
    NOT_LOADED_GUARD;
    REQUIRE(C_SignInit);
    CK_MECHANISM mech{mechanism, nullptr, 0};
    return check(functions_->C_SignInit(session, &mech, key));
}

Result<Bytes> Module::sign(CK_SESSION_HANDLE session, const Bytes& data)
{
    NOT_LOADED_GUARD;
    REQUIRE(C_Sign);
    // C_Sign takes a non-const input pointer; the data is only read.
    auto* in = const_cast<CK_BYTE_PTR>(data.data());
    CK_ULONG length = 0;
    // First call with a null output asks only for the signature length.
    if (CK_RV rv = functions_->C_Sign(session, in, static_cast<CK_ULONG>(data.size()), nullptr, &length); rv != CKR_OK)
        return error_of(rv);
    // An empty buffer would go as a null pointer: a second length query.
    if (length == 0 || length > max_value_length)
        return Error{"pkcs11: C_Sign gives a signature length of " + std::to_string(length)};
    Bytes signature(length);
    // Kept apart because the second call overwrites `length` with the bytes written.
    const CK_ULONG room = length;
    if (CK_RV rv = functions_->C_Sign(session, in, static_cast<CK_ULONG>(data.size()), signature.data(), &length);
        rv != CKR_OK)
        return error_of(rv);
    if (length > room)
        return Error{"pkcs11: C_Sign claims " + std::to_string(length) + " bytes in a buffer of " +
                     std::to_string(room)};
    // A signature shorter than the first reported length is trimmed to its real size.
    signature.resize(length);
    return signature;
}

#undef REQUIRE
#undef NOT_LOADED_GUARD

}  // namespace pkcs11
