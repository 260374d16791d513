/*
 * Runs pkcs11::Module against a SoftHSM instance. It covers loading, initialization, finding a
 * token by label, sessions and login, and creating, finding, reading and destroying objects.
 * Failures are checked by their message text, which has the form "pkcs11: 0x<code>: <name>". The
 * last test shows that release() cuts one context off from the library. After that, the context's
 * calls report the library as not initialized. A second context loaded from the same library still
 * sees it initialized and can still use the session opened through the first.
 */
#include <gtest/gtest.h>

#include "ckr_names.h"
#include "pkcs11_module.h"
#include "test_support.h"

using testing_support::SoftHsm;
using testing_support::softhsm_module;

namespace {

// Returns the first slot whose token label equals the given text exactly, or nullopt if none does.
// A slot whose token info cannot be read is skipped rather than ending the search. The exact match
// works only because token_info strips the blank padding from the label.
std::optional<CK_SLOT_ID> slot_of(pkcs11::Module& m, const std::string& label)
{
    for (auto s : m.slot_list()) {
        auto info = m.token_info(s);
        if (info.ok() && info->label == label)
            return s;
    }
    return std::nullopt;
}

}  // namespace

TEST(Pkcs11Module, LoadRefusesWhatIsNotAModule)
{
    // load returns nullptr for a path that does not exist and also for a real shared library that
    // lacks C_GetFunctionList.
    EXPECT_EQ(pkcs11::Module::load("/no/such/module.so"), nullptr);
    EXPECT_EQ(pkcs11::Module::load("libm.so.6"), nullptr) << "a library without C_GetFunctionList";
}

TEST(Pkcs11Module, SlotsTokensSessionsAndObjects)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token("first"));
    // This token has its own user PIN, which is the one accepted at the login further down.
    ASSERT_TRUE(hsm.init_token("second token", "5678"));

    auto m = pkcs11::Module::load(softhsm_module());
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->initialize().ok());
    // A second initialize on the same context is an error rather than a no-op. Its message carries
    // both the code and the name.
    auto again = m->initialize();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "pkcs11: 0x191: CKR_CRYPTOKI_ALREADY_INITIALIZED");

    auto slot = slot_of(*m, "second token");
    ASSERT_TRUE(slot.has_value()) << "the label comes back without its trailing blanks";
    auto info = m->token_info(*slot);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->manufacturer, "SoftHSM project");
    EXPECT_EQ(info->model, "SoftHSM v2");
    // The serial number is trimmed like the label: it is not empty and it has no trailing blank.
    EXPECT_FALSE(info->serial.empty());
    EXPECT_NE(info->serial.back(), ' ');

    CK_SESSION_HANDLE h = 0;
    ASSERT_TRUE(m->open_session(*slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, h).ok());
    EXPECT_NE(h, 0u);
    // A wrong PIN fails without spoiling the session, so the right PIN then succeeds on the same
    // handle.
    auto wrong = m->login(h, CKU_USER, "0000");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message, "pkcs11: 0xA0: CKR_PIN_INCORRECT");
    ASSERT_TRUE(m->login(h, CKU_USER, "5678").ok());

    pkcs11::AttributeTemplate obj;
    Bytes value{1, 2, 3};
    // CKA_TOKEN false makes a session object. The empty label checks that create_object accepts an
    // empty value.
    obj.add_ulong(CKA_CLASS, CKO_DATA).add_bool(CKA_TOKEN, false).add_string(CKA_LABEL, "").add_bytes(CKA_VALUE, value);
    pkcs11::AttributeTemplate empty;
    empty.add_string(CKA_LABEL, "").add_bytes(CKA_ID, {});
    // Both add_string and add_bytes encode an empty value as a null pointer with length 0, rather
    // than a pointer to nothing.
    for (std::size_t i = 0; i < empty.size(); ++i) {
        EXPECT_EQ(empty.data()[i].pValue, nullptr) << "an empty value goes as a null pointer with length 0";
        EXPECT_EQ(empty.data()[i].ulValueLen, 0u);
    }
    auto created = m->create_object(h, obj);
    ASSERT_TRUE(created.ok()) << created.error().message;

    pkcs11::AttributeTemplate search;
    search.add_ulong(CKA_CLASS, CKO_DATA).add_bytes(CKA_VALUE, value);
    // The third argument caps the result at one handle. Matching on class and value alone is
    // enough to find the object just made.
    auto found = m->find(h, search, 1);
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0], *created);

    // Values come back in the order the attribute types were requested: index 0 is CKA_VALUE and
    // index 1 is CKA_LABEL.
    auto attrs = m->get_attributes(h, *created, {CKA_VALUE, CKA_LABEL});
    ASSERT_TRUE(attrs.ok());
    ASSERT_EQ(attrs->size(), 2u);
    EXPECT_EQ((*attrs)[0], value);
    EXPECT_TRUE((*attrs)[1].empty()) << "an empty label went as a null pointer with length 0";

    // A handle that names no object gives the token's CKR_OBJECT_HANDLE_INVALID, passed on in the
    // same message form.
    auto bad = m->get_attributes(h, 0xDEAD, {CKA_VALUE});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "pkcs11: 0x82: CKR_OBJECT_HANDLE_INVALID");

    ASSERT_TRUE(m->destroy_object(h, *created).ok());
    // After destroy_object, the same search still succeeds but finds nothing.
    auto gone = m->find(h, search, 1);
    ASSERT_TRUE(gone.ok());
    EXPECT_TRUE(gone->empty());

    EXPECT_TRUE(m->logout(h).ok());
    EXPECT_TRUE(m->close_session(h).ok());
    EXPECT_TRUE(m->finalize().ok());
}

TEST(Pkcs11Module, AReleasedContextReachesNothing)
{
    SoftHsm hsm;
    ASSERT_TRUE(hsm.init_token("t"));
    auto m = pkcs11::Module::load(softhsm_module());
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->initialize().ok());
    auto slot = slot_of(*m, "t");
    ASSERT_TRUE(slot);
    CK_SESSION_HANDLE h = 0;
    ASSERT_TRUE(m->open_session(*slot, CKF_SERIAL_SESSION, h).ok());

    // A second context on the same library sees the module still initialized.
    auto other = pkcs11::Module::load(softhsm_module());
    ASSERT_NE(other, nullptr);
    // The second release does nothing, and released() reports true from the first call on.
    m->release();
    m->release();  // does nothing
    EXPECT_TRUE(m->released());
    const std::string not_initialized = "pkcs11: 0x190: CKR_CRYPTOKI_NOT_INITIALIZED";
    // Every call through the released context fails as not initialized without reaching the
    // library. slot_list returns an empty list instead of an error.
    EXPECT_EQ(m->logout(h).error().message, not_initialized);
    EXPECT_EQ(m->close_session(h).error().message, not_initialized);
    EXPECT_EQ(m->finalize().error().message, not_initialized);
    EXPECT_EQ(m->token_info(*slot).error().message, not_initialized);
    EXPECT_TRUE(m->slot_list().empty());

    // The other context proves that release neither finalized the library nor closed the session
    // opened through m. That session then closes through other, and other's finalize ends the test
    // cleanly.
    EXPECT_EQ(other->initialize().error().message, "pkcs11: 0x191: CKR_CRYPTOKI_ALREADY_INITIALIZED")
        << "the released context did not finalize the module";
    EXPECT_TRUE(other->close_session(h).ok()) << "nor close the session";
    EXPECT_TRUE(other->finalize().ok());
}
