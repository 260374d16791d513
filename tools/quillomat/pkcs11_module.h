#pragma once
// A thin checked layer over a PKCS#11 module: one call per C_ function, each
// answering with an Error whose text is "pkcs11: 0x%X: %s" when the module
// refuses. A context owns the module's function list; release frees the context
// (the library itself stays loaded) and every later call answers
// CKR_CRYPTOKI_NOT_INITIALIZED without reaching the module. A function the
// list lacks (a NULL entry) is never called: its call fails, naming it.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bytes.h"
#include "cryptoki.h"
#include "error.h"

namespace pkcs11 {

// A template that owns its values' storage, so no attribute points into a temporary.
class AttributeTemplate {
public:
    AttributeTemplate() = default;
    AttributeTemplate(const AttributeTemplate&) = delete;
    AttributeTemplate& operator=(const AttributeTemplate&) = delete;
    AttributeTemplate(AttributeTemplate&&) = default;
    AttributeTemplate& operator=(AttributeTemplate&&) = default;

    AttributeTemplate& add_ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    AttributeTemplate& add_bool(CK_ATTRIBUTE_TYPE type, bool value);
    // An empty value goes as a null pointer with length 0.
    AttributeTemplate& add_bytes(CK_ATTRIBUTE_TYPE type, const Bytes& value);
    AttributeTemplate& add_string(CK_ATTRIBUTE_TYPE type, std::string_view value);

    std::size_t size() const { return types_.size(); }
    CK_ATTRIBUTE_TYPE type(std::size_t i) const { return types_[i]; }
    const Bytes& value(std::size_t i) const { return values_[i]; }

    // The attributes as the module takes them; valid until the template changes.
    CK_ATTRIBUTE* data();

private:
    std::vector<CK_ATTRIBUTE_TYPE> types_;
    std::vector<Bytes> values_;
    std::vector<CK_ATTRIBUTE> view_;
};

// Token information, each field the raw bytes less trailing blanks and NULs.
struct TokenInfo {
    std::string label;
    std::string manufacturer;
    std::string model;
    std::string serial;
};

class Module {
public:
    // Loads the library and calls its C_GetFunctionList; nullptr when either fails.
    static std::unique_ptr<Module> load(const std::string& path);

    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    // Dropping a context finalizes nothing: callers decide that.
    ~Module() = default;

    bool released() const { return functions_ == nullptr; }
    // Whether the module's list holds that function: `&CK_FUNCTION_LIST::C_DestroyObject`.
    template <class F>
    bool has(F CK_FUNCTION_LIST::*function) const
    {
        return functions_ && functions_->*function;
    }
    // Frees the context; a second release does nothing.
    void release() { functions_ = nullptr; }

    Status initialize();
    Status finalize();
    // Slots that hold a token; a failure gives no slots.
    std::vector<CK_SLOT_ID> slot_list();
    Result<TokenInfo> token_info(CK_SLOT_ID slot);

    // `handle` is what the module wrote, 0 when it wrote nothing.
    Status open_session(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE& handle);
    Status close_session(CK_SESSION_HANDLE session);
    // An empty PIN goes as a null pointer with length 0.
    Status login(CK_SESSION_HANDLE session, CK_USER_TYPE user, std::string_view pin);
    // As CKU_USER; CKR_USER_ALREADY_LOGGED_IN is a success: the login belongs to
    // the whole application, and another session may have made it.
    Status login_user(CK_SESSION_HANDLE session, std::string_view pin);
    Status logout(CK_SESSION_HANDLE session);

    // Init, at most `max` handles, Final.
    Result<std::vector<CK_OBJECT_HANDLE>> find(CK_SESSION_HANDLE session, AttributeTemplate& tmpl,
                                               CK_ULONG max);
    // The first handle found, or nothing: a failed search counts as finding nothing.
    std::optional<CK_OBJECT_HANDLE> find_first(CK_SESSION_HANDLE session, AttributeTemplate tmpl);
    // One value per type, in request order. A value the module marks unavailable,
    // or claims beyond 1 MiB or beyond the buffer given, fails the read.
    Result<std::vector<Bytes>> get_attributes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                              const std::vector<CK_ATTRIBUTE_TYPE>& types);
    Result<CK_OBJECT_HANDLE> create_object(CK_SESSION_HANDLE session, AttributeTemplate& tmpl);
    Status destroy_object(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
    Result<std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE>> generate_key_pair(CK_SESSION_HANDLE session,
                                                                            CK_MECHANISM_TYPE mechanism,
                                                                            AttributeTemplate& public_tmpl,
                                                                            AttributeTemplate& private_tmpl);
    Status sign_init(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key);
    // Asks the length first, then the signature; a length of 0, one beyond
    // 1 MiB or beyond the buffer given is a failure.
    Result<Bytes> sign(CK_SESSION_HANDLE session, const Bytes& data);

private:
    explicit Module(CK_FUNCTION_LIST_PTR functions) : functions_(functions) {}

    CK_FUNCTION_LIST_PTR functions_;
};

// The error of a refused call: its text and its code.
Error error_of(CK_RV rv);

}  // namespace pkcs11
