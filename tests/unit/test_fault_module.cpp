// The fault-injecting test module itself: other suites trust it to fail exactly
// the calls their rules name, and to pass everything else through to SoftHSM2.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "fault_module.h"
#include "pkcs11_module.h"
#include "platform.h"
#include "test_support.h"
#include "token_listing.h"

using namespace testing_support;

namespace {

// Two tokens are initialised in SoftHSM2 and listed before the fault module is loaded, so each
// test knows their slots. The listing must show three entries, the two made here and one more.
// Tests reach the module through pkcs11::Module, already initialised.
struct FaultedToken : ::testing::Test {
    SoftHsm hsm;
    FaultModule fault;
    std::vector<ListedToken> listed;
    std::unique_ptr<pkcs11::Module> m;

    // A failed ASSERT here ends the test before its body runs. use_in_this_process comes before
    // Module::load, and initialize must succeed before the tests call anything.
    void SetUp() override
    {
        ASSERT_TRUE(hsm.init_token("first", "1111"));
        ASSERT_TRUE(hsm.init_token("second", "2222"));
        listed = pkcs11_tool_tokens(hsm);
        ASSERT_EQ(listed.size(), 3u);
        fault.use_in_this_process();
        m = pkcs11::Module::load(fault.path());
        ASSERT_NE(m, nullptr);
        ASSERT_TRUE(m->initialize().ok());
    }
    // m may be null, because a test that releases the module also resets it; finalize's result is
    // ignored.
    void TearDown() override
    {
        if (m)
            (void)m->finalize();
    }

    // An unknown label records a nonfatal failure and returns slot 0, so the test goes on and
    // fails at its own checks.
    CK_SLOT_ID slot_of(const std::string& label)
    {
        for (const auto& t : listed)
            if (t.label == label)
                return t.slot;
        ADD_FAILURE() << "no token " << label;
        return 0;
    }

    // The error text of a call, "" for success.
    static std::string text(const Status& s) { return s.ok() ? "" : s.error().message; }
};

}  // namespace

// A rule names a function and an answer code, given as a name, in hex or in decimal. 224 is 0xE0,
// so the decimal row fails both tokens as the hex one would. label= and slot= narrow a rule to one
// token, and # starts a comment.
TEST_F(FaultedToken, SlotAndLabelRulesFailOnlyTheirToken)
{
    CK_SLOT_ID first = slot_of("first"), second = slot_of("second");
    struct Case {
        std::string rule;
        std::string first_answer, second_answer;
    };
    const Case cases[] = {
        {"", "", ""},
        {"C_GetTokenInfo CKR_DEVICE_REMOVED label=second", "", "pkcs11: 0x32: CKR_DEVICE_REMOVED"},
        {"C_GetTokenInfo 0xE0 slot=" + std::to_string(first), "pkcs11: 0xE0: CKR_TOKEN_NOT_PRESENT", ""},
        {"C_GetTokenInfo 224   # decimal, then a comment", "pkcs11: 0xE0: CKR_TOKEN_NOT_PRESENT",
         "pkcs11: 0xE0: CKR_TOKEN_NOT_PRESENT"},
        {"C_Logn CKR_PIN_LOCKED\nC_GetTokenInfo CKR_NOT_A_CODE\nC_GetTokenInfo", "", ""},  // unreadable: ignored
    };
    for (const auto& c : cases) {
        fault.set_rules({c.rule});
        EXPECT_EQ(text(m->token_info(first).status()), c.first_answer) << c.rule;
        EXPECT_EQ(text(m->token_info(second).status()), c.second_answer) << c.rule;
    }

    // A session's slot counts for a slot rule too.
    fault.set_rules({"C_Login CKR_PIN_LOCKED label=first"});
    // A label rule also covers calls that take a session, through the slot the session was opened
    // on. The login on first's session fails and the one on second's passes.
    CK_SESSION_HANDLE s1 = 0, s2 = 0;
    ASSERT_TRUE(m->open_session(first, CKF_SERIAL_SESSION | CKF_RW_SESSION, s1).ok());
    ASSERT_TRUE(m->open_session(second, CKF_SERIAL_SESSION | CKF_RW_SESSION, s2).ok());
    EXPECT_EQ(text(m->login(s1, CKU_USER, "1111")), "pkcs11: 0xA4: CKR_PIN_LOCKED");
    EXPECT_EQ(text(m->login(s2, CKU_USER, "2222")), "");
    fault.set_rules({});
    EXPECT_EQ(text(m->login(s1, CKU_USER, "1111")), "") << "rules are read again on every call";
}

TEST_F(FaultedToken, CallNumbersCountsAndTrace)
{
    CK_SESSION_HANDLE s = 0;
    ASSERT_TRUE(m->open_session(slot_of("first"), CKF_SERIAL_SESSION | CKF_RW_SESSION, s).ok());
    ASSERT_TRUE(m->login(s, CKU_USER, "1111").ok());
    auto create = [&] {
        pkcs11::AttributeTemplate t;
        t.add_ulong(CKA_CLASS, CKO_DATA).add_bool(CKA_TOKEN, false).add_string(CKA_LABEL, "probe");
        return text(m->create_object(s, t).status());
    };
    const std::string memory = "pkcs11: 0x31: CKR_DEVICE_MEMORY";

    // Call numbers count from the module's start and are not reset by set_rules. The first three
    // creations are calls 1 to 3, and call=2 fails the second. The next three are calls 4 to 6,
    // and from=5 fails the last two. So calls 1, 3 and 4 make objects, three in all.
    fault.set_rules({"C_CreateObject CKR_DEVICE_MEMORY call=2"});
    EXPECT_EQ((std::vector<std::string>{create(), create(), create()}), (std::vector<std::string>{"", memory, ""}));
    fault.set_rules({"C_CreateObject CKR_DEVICE_MEMORY from=5"});
    EXPECT_EQ((std::vector<std::string>{create(), create(), create()}),
              (std::vector<std::string>{"", memory, memory}));

    fault.set_rules({"C_GenerateKeyPair CKR_DEVICE_MEMORY", "C_FindObjects CKR_DEVICE_ERROR"});
    pkcs11::AttributeTemplate pub, priv, query;
    auto pair = m->generate_key_pair(s, CKM_EC_KEY_PAIR_GEN, pub, priv);
    ASSERT_FALSE(pair.ok());
    EXPECT_EQ(pair.error().message, memory);
    query.add_ulong(CKA_CLASS, CKO_DATA);
    auto found = m->find(s, query, 10);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().message, "pkcs11: 0x30: CKR_DEVICE_ERROR");
    fault.set_rules({});
    found = m->find(s, query, 10);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->size(), 3u) << "only the objects whose creation passed exist";

    // Counts include failed calls; C_Initialize ran once in SetUp and C_Finalize not yet. Each
    // trace entry is a function with the code it returned, and the last three belong to the find
    // that passed.
    EXPECT_EQ(fault.count("C_CreateObject"), 6);
    EXPECT_EQ(fault.count("C_GenerateKeyPair"), 1);
    EXPECT_EQ(fault.count("C_Initialize"), 1);
    EXPECT_EQ(fault.count("C_Finalize"), 0);
    auto trace = fault.trace();
    ASSERT_GE(trace.size(), 3u);
    EXPECT_EQ(trace.back(), "C_FindObjectsFinal 0x0");
    EXPECT_EQ(trace[trace.size() - 3], "C_FindObjectsInit 0x0");

    // After a release nothing reaches the module.
    auto before = fault.counts();
    // After release, logout and finalize fail without reaching the module, so no count moves. m is
    // reset so that TearDown does not finalize again.
    m->release();
    EXPECT_FALSE(m->logout(s).ok());
    EXPECT_FALSE(m->finalize().ok());
    EXPECT_EQ(fault.counts(), before);
    m.reset();
}

// A delay rule makes the call wait, then passes it on (CKR_OK) or answers its
// code; a late rule passes it on first, then waits; CKR_OK alone does nothing.
TEST_F(FaultedToken, DelayRulesSlowACallAndPassItOnOrFailIt)
{
    using namespace std::chrono;
    CK_SESSION_HANDLE s = 0;
    ASSERT_TRUE(m->open_session(slot_of("first"), CKF_SERIAL_SESSION | CKF_RW_SESSION, s).ok());
    ASSERT_TRUE(m->login(s, CKU_USER, "1111").ok());
    pkcs11::AttributeTemplate t, query;
    t.add_ulong(CKA_CLASS, CKO_DATA).add_bool(CKA_TOKEN, false).add_string(CKA_LABEL, "slow");
    query.add_ulong(CKA_CLASS, CKO_DATA);

    // objects counts the session objects after each call, across rows. It is 1 after the delay
    // that passes, still 1 after the failing delay, then 2 and 3 after the late rules. Those pass
    // the call on before answering, so even the failing one adds an object.
    struct Case {
        const char* rule;
        std::string answer;
        std::size_t objects;  // after the call
    } cases[] = {
        {"C_CreateObject CKR_OK delay=250", "", 1},
        {"C_CreateObject CKR_DEVICE_MEMORY delay=250", "pkcs11: 0x31: CKR_DEVICE_MEMORY", 1},
        {"C_CreateObject CKR_OK late=250", "", 2},
        {"C_CreateObject CKR_DEVICE_MEMORY late=250", "pkcs11: 0x31: CKR_DEVICE_MEMORY", 3},
        {"C_CreateObject CKR_OK", "", 3},
    };
    for (const auto& c : cases) {
        fault.set_rules({c.rule});
        auto t0 = steady_clock::now();
        EXPECT_EQ(text(m->create_object(s, t).status()), c.answer) << c.rule;
        // Only the rules that wait are timed, and only from below, as a busy machine may take
        // longer.
        if (std::string_view(c.rule).find("=250") != std::string_view::npos) {
            EXPECT_GE(steady_clock::now() - t0, milliseconds(250)) << c.rule;
        }
        auto found = m->find(s, query, 10);
        ASSERT_TRUE(found.ok());
        EXPECT_EQ(found->size(), c.objects) << c.rule;
    }
    EXPECT_EQ(fault.trace().back(), "C_FindObjectsFinal 0x0");
}

// The rules that let a call reach SoftHSM2 and then change its answer: a
// success reported as another code, the lengths that C_GetAttributeValue
// claims, and a function list with a hole in it.
TEST_F(FaultedToken, PassingRulesRewriteWhatTheModuleAnswered)
{
    // The library is also opened directly, so that calls go through the raw function list and
    // their codes are seen as SoftHSM2 and the rules leave them, without the wrapper's Status.
    void* library = platform::load_library(fault.path());
    ASSERT_NE(library, nullptr);
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(platform::library_symbol(library, "C_GetFunctionList"));
    ASSERT_NE(get_list, nullptr);
    CK_FUNCTION_LIST_PTR f = nullptr;
    ASSERT_EQ(get_list(&f), CKR_OK);

    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(f->C_OpenSession(slot_of("first"), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
    CK_UTF8CHAR user_pin[] = {'1', '1', '1', '1'};
    // A pass rule lets the call reach SoftHSM2 and reports its success as the rule's code, so the
    // first login really logs in. The second then meets a session already logged in, and that
    // refusal comes back as it is, not as CKR_PIN_LOCKED.
    fault.set_rules({"C_Login CKR_USER_ALREADY_LOGGED_IN pass"});
    EXPECT_EQ(f->C_Login(s, CKU_USER, user_pin, 4), CKR_USER_ALREADY_LOGGED_IN);
    fault.set_rules({"C_Login CKR_PIN_LOCKED pass"});
    EXPECT_EQ(f->C_Login(s, CKU_USER, user_pin, 4), CKR_USER_ALREADY_LOGGED_IN) << "a refusal passes unchanged";

    // The label "probe" is 5 bytes and the value 10, the lengths the first case expects.
    pkcs11::AttributeTemplate data;
    data.add_ulong(CKA_CLASS, CKO_DATA).add_bool(CKA_TOKEN, false).add_string(CKA_LABEL, "probe");
    data.add_bytes(CKA_VALUE, Bytes(10, 0x5A));
    auto object = m->create_object(s, data);
    ASSERT_TRUE(object.ok());

    // Length queries, then calls with a buffer of 64 bytes: label, value.
    struct Case {
        std::string rule;
        CK_ULONG label_claimed, value_claimed, label_written, value_written;
    } cases[] = {
        {"", 5, 10, 5, 10},
        {"C_GetAttributeValue CKR_OK attr=0x3 claim=0x8000000000000000", 0x8000000000000000, 10, 5, 10},
        {"C_GetAttributeValue CKR_OK claim=+16", 21, 26, 5, 10},
        {"C_GetAttributeValue CKR_OK attr=17 length=-12", 5, 10, 5, 0},
        {"C_GetAttributeValue CKR_OK length=+16", 5, 10, 21, 26},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        fault.set_rules({c.rule});
        CK_ATTRIBUTE sizes[] = {{CKA_LABEL, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
        ASSERT_EQ(f->C_GetAttributeValue(s, *object, sizes, 2), CKR_OK);
        std::uint8_t label[64], value[64];
        CK_ATTRIBUTE values[] = {{CKA_LABEL, label, 64}, {CKA_VALUE, value, 64}};
        ASSERT_EQ(f->C_GetAttributeValue(s, *object, values, 2), CKR_OK);
        EXPECT_EQ(sizes[0].ulValueLen, c.label_claimed);
        EXPECT_EQ(sizes[1].ulValueLen, c.value_claimed);
        EXPECT_EQ(values[0].ulValueLen, c.label_written);
        EXPECT_EQ(values[1].ulValueLen, c.value_written);
    }

    // A list handed out under a drop= rule lacks that entry, and only that one;
    // one handed out before keeps them all.
    fault.set_rules({"C_GetFunctionList CKR_OK drop=C_Sign"});
    // Only the list fetched under the drop= rule lacks C_Sign, and its neighbours stay. The list
    // f, fetched before the rule, keeps C_Sign, so lists already handed out are not changed.
    CK_FUNCTION_LIST_PTR holed = nullptr;
    ASSERT_EQ(get_list(&holed), CKR_OK);
    EXPECT_EQ(holed->C_Sign, nullptr);
    EXPECT_NE(holed->C_SignInit, nullptr);
    EXPECT_NE(holed->C_Login, nullptr);
    EXPECT_NE(f->C_Sign, nullptr);
    fault.set_rules({"C_GetFunctionList CKR_OK drop=C_Nothing"});
    ASSERT_EQ(get_list(&holed), CKR_OK);
    EXPECT_NE(holed->C_Sign, nullptr) << "an unknown name: the rule is ignored";
    (void)f->C_CloseSession(s);
}
