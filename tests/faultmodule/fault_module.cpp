// A PKCS#11 module for tests: it forwards every call to a real module (SoftHSM2)
// and makes chosen calls answer chosen return codes or take their time, so that
// tests can reach the failure paths a real token only shows when it misbehaves.
//
// Environment (read on every call):
//   QUILLOMAT_FAULT_TARGET  the real module; default /usr/lib/softhsm/libsofthsm2.so
//                           (loaded once, by the first C_GetFunctionList)
//   QUILLOMAT_FAULT_RULES   the rules file; read again on every call, so a test can
//                           change the faults mid-run. Missing file: no faults.
//   QUILLOMAT_FAULT_COUNTS  the counts file: one line "C_Name N" per function called,
//                           in function-list order. Read and rewritten on every call,
//                           so a new file (or none yet) starts every count from 0.
//                           Without it, counts live in the process.
//   QUILLOMAT_FAULT_TRACE   the trace file: one line "C_Name 0xRV" appended per call,
//                           when it returns, with its answer in upper-case hexadecimal.
//
// Rules file: one rule per line, fields separated by blanks, '#' starts a comment:
//   FUNCTION CODE [call=N] [from=N] [slot=ID] [serial=HEX] [delay=MS] [late=MS] [pass]
//                 [attr=TYPE] [claim=LEN] [length=LEN] [drop=NAME] [label=TEXT]
//   FUNCTION  a function name, "C_Login"; "C_GetFunctionList" too (no context then)
//   CODE      a CKR_ name ("CKR_PIN_LOCKED") or a number ("0xA4", "164"); or
//             "throw": the call throws std::bad_alloc instead of answering, as a
//             module written in C++ that lets an exception out would (not traced;
//             not for C_GetFunctionList)
//   call=N    only the N-th call of FUNCTION as counted above (the first is 1)
//   from=N    the N-th call of FUNCTION and every later one
//   slot=ID   only calls about that slot: a slot argument, or the slot of a
//             session argument (decimal or 0x hexadecimal)
//   label=T   only calls about the slot whose token label (trailing blanks
//             removed) is T; T is the rest of the line, blanks included
//   serial=H  C_GetTokenInfo only: the call does reach the real module and,
//             when that succeeds, answers CODE with the serial number made of
//             the bytes H (hexadecimal, at most 16 bytes), padded with blanks
//   delay=MS  the call first waits MS milliseconds, as a slow token would; with
//             CKR_OK as CODE it then reaches the real module and answers what
//             that answers, with any other CODE it answers CODE
//   late=MS   the call reaches the real module at once and then waits MS
//             milliseconds before it answers, as a token whose write is done
//             but whose answer is slow: what the real module answered, or CODE
//             when that succeeded and CODE is not CKR_OK (a write done but
//             reported failed)
//   pass      the call reaches the real module and, when that succeeds, answers
//             CODE: a token that did the work but says otherwise
//   claim=LEN C_GetAttributeValue and C_Sign: in the answer to a length query
//             (no buffer given) the length becomes LEN, or moves by +N or -N
//   length=LEN  the same for the answer to a call that gave a buffer: the
//             length the module says it wrote
//   attr=TYPE C_GetAttributeValue only: claim= and length= touch only that
//             attribute (decimal or 0x hexadecimal), else every one
//   drop=NAME C_GetFunctionList only: the list handed back is a copy whose
//             entry for the function NAME is NULL
// Every call is counted, whether it fails or not. The first rule that matches
// answers its CODE and, but for the rules above that reach the real module
// (serial=, late=, pass, claim=, length=, drop=, delay= with CKR_OK), the call
// does not reach the real module; those rewrite nothing when the real module
// fails. CKR_OK with none of them is a call that answers success and does
// nothing. A moved length stops at 0.
//
// Examples:
//   C_Initialize CKR_GENERAL_ERROR
//   C_GetTokenInfo CKR_TOKEN_NOT_PRESENT label=second
//   C_CreateObject CKR_DEVICE_MEMORY call=2
//   C_FindObjects CKR_DEVICE_ERROR from=3
//   C_GetTokenInfo CKR_OK serial=4142ff label=road
//   C_CreateObject CKR_OK delay=1000
//   C_Sign throw call=1
//   C_Login CKR_USER_ALREADY_LOGGED_IN pass
//   C_GetAttributeValue CKR_OK attr=0x3 claim=0x8000000000000000
//   C_Sign CKR_OK length=-10
//   C_GetFunctionList CKR_OK drop=C_Sign
//   C_CreateObject CKR_OK call=1          (a write that answers success and writes nothing)
//   C_DestroyObject CKR_OK late=5000

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "ckr_names.h"

namespace {

enum class Scope { none, slot, session };

// Every entry of the v2.40 function list, in order, with what its first argument names.
#define FAULT_FUNCTIONS(X)                                                                                   \
    X(C_Initialize, none) X(C_Finalize, none) X(C_GetInfo, none) X(C_GetSlotList, none)                      \
    X(C_GetSlotInfo, slot) X(C_GetTokenInfo, slot) X(C_GetMechanismList, slot) X(C_GetMechanismInfo, slot)   \
    X(C_InitToken, slot) X(C_InitPIN, session) X(C_SetPIN, session) X(C_OpenSession, slot)                   \
    X(C_CloseSession, session) X(C_CloseAllSessions, slot) X(C_GetSessionInfo, session)                      \
    X(C_GetOperationState, session) X(C_SetOperationState, session) X(C_Login, session) X(C_Logout, session) \
    X(C_CreateObject, session) X(C_CopyObject, session) X(C_DestroyObject, session)                          \
    X(C_GetObjectSize, session) X(C_GetAttributeValue, session) X(C_SetAttributeValue, session)              \
    X(C_FindObjectsInit, session) X(C_FindObjects, session) X(C_FindObjectsFinal, session)                   \
    X(C_EncryptInit, session) X(C_Encrypt, session) X(C_EncryptUpdate, session) X(C_EncryptFinal, session)   \
    X(C_DecryptInit, session) X(C_Decrypt, session) X(C_DecryptUpdate, session) X(C_DecryptFinal, session)   \
    X(C_DigestInit, session) X(C_Digest, session) X(C_DigestUpdate, session) X(C_DigestKey, session)         \
    X(C_DigestFinal, session) X(C_SignInit, session) X(C_Sign, session) X(C_SignUpdate, session)             \
    X(C_SignFinal, session) X(C_SignRecoverInit, session) X(C_SignRecover, session)                          \
    X(C_VerifyInit, session) X(C_Verify, session) X(C_VerifyUpdate, session) X(C_VerifyFinal, session)       \
    X(C_VerifyRecoverInit, session) X(C_VerifyRecover, session) X(C_DigestEncryptUpdate, session)            \
    X(C_DecryptDigestUpdate, session) X(C_SignEncryptUpdate, session) X(C_DecryptVerifyUpdate, session)      \
    X(C_GenerateKey, session) X(C_GenerateKeyPair, session) X(C_WrapKey, session) X(C_UnwrapKey, session)    \
    X(C_DeriveKey, session) X(C_SeedRandom, session) X(C_GenerateRandom, session)                            \
    X(C_GetFunctionStatus, session) X(C_CancelFunction, session) X(C_WaitForSlotEvent, none)

enum Id : std::size_t {
#define FAULT_ID(name, scope) id_##name,
    FAULT_FUNCTIONS(FAULT_ID)
#undef FAULT_ID
    id_C_GetFunctionList,
    function_count
};

struct FunctionInfo {
    const char* name;
    Scope scope;
};

constexpr FunctionInfo functions[function_count] = {
#define FAULT_INFO(name, scope) {#name, Scope::scope},
    FAULT_FUNCTIONS(FAULT_INFO)
#undef FAULT_INFO
    {"C_GetFunctionList", Scope::none},
};

// A length that replaces the module's, or moves it by `by`.
struct Length {
    bool relative = false;
    long long by = 0;
    CK_ULONG value = 0;
    CK_ULONG applied_to(CK_ULONG n) const
    {
        if (!relative)
            return value;
        if (by < 0 && static_cast<CK_ULONG>(-by) > n)
            return 0;
        return n + static_cast<CK_ULONG>(by);
    }
};

struct Rule {
    std::string function;
    CK_RV code = CKR_OK;
    unsigned long call = 0;  // 0: any
    unsigned long from = 0;  // 0: any
    std::optional<CK_SLOT_ID> slot;
    std::optional<std::string> label;
    std::optional<std::string> serial;  // the bytes that replace the token's serial number
    unsigned long delay_ms = 0;
    unsigned long late_ms = 0;
    bool throws = false;
    bool pass = false;
    std::optional<CK_ATTRIBUTE_TYPE> attr;
    std::optional<Length> claim;   // answers to a length query
    std::optional<Length> length;  // answers to a call that gave a buffer
    std::optional<std::string> drop;
    bool passes() const
    {
        return serial || pass || claim || length || drop || (delay_ms && code == CKR_OK) || late_ms;
    }
};

std::mutex state_mutex;
std::array<unsigned long, function_count> counts{};
CK_FUNCTION_LIST_PTR real = nullptr;
CK_FUNCTION_LIST shim_list{};
CK_FUNCTION_LIST holed_list{};  // the last drop= rule's copy

std::optional<unsigned long> parse_number(std::string_view s)
{
    if (s.empty())
        return std::nullopt;
    std::string text(s);
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (!end || *end != '\0')
        return std::nullopt;
    return v;
}

std::optional<CK_RV> parse_code(std::string_view s)
{
    for (const auto& entry : ckr_table())
        if (s == entry.name)
            return entry.code;
    return parse_number(s);
}

// Two hexadecimal digits a byte, at most the 16 bytes of a serial number.
std::optional<std::string> parse_serial(std::string_view hex)
{
    if (hex.size() % 2 != 0 || hex.size() > 32)
        return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned char byte = 0;
        const char* end = hex.data() + i + 2;
        if (std::from_chars(hex.data() + i, end, byte, 16).ptr != end)
            return std::nullopt;
        out.push_back(static_cast<char>(byte));
    }
    return out;
}

std::optional<Length> parse_length(std::string_view s)
{
    if (s.empty() || (s[0] != '+' && s[0] != '-')) {
        auto n = parse_number(s);
        return n ? std::optional<Length>(Length{false, 0, *n}) : std::nullopt;
    }
    auto n = parse_number(s.substr(1));
    if (!n)
        return std::nullopt;
    long long by = static_cast<long long>(*n);
    return Length{true, s[0] == '-' ? -by : by, 0};
}

bool known_function(const std::string& name)
{
    for (const auto& f : functions)
        if (name == f.name)
            return true;
    return false;
}

// A line that cannot be read is ignored, and named once on standard error so
// that a mistyped rule does not pass for a working one.
std::vector<Rule> read_rules()
{
    static std::set<std::string> reported;
    std::vector<Rule> rules;
    const char* path = std::getenv("QUILLOMAT_FAULT_RULES");
    if (!path || !*path)
        return rules;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        if (auto hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        Rule rule;
        std::size_t pos = 0;
        bool bad = false;
        int field = 0;
        while (pos < line.size() && !bad) {
            while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\r'))
                ++pos;
            if (pos >= line.size())
                break;
            if (line.compare(pos, 6, "label=") == 0) {
                std::string rest = line.substr(pos + 6);
                while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\r'))
                    rest.pop_back();
                rule.label = rest;
                break;
            }
            std::size_t end = line.find_first_of(" \t\r", pos);
            std::string word = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            pos = end == std::string::npos ? line.size() : end;
            if (field == 0) {
                rule.function = word;
                bad = !known_function(word);
            } else if (field == 1 && word == "throw") {
                rule.throws = true;
                bad = rule.function == "C_GetFunctionList";
            } else if (field == 1) {
                auto code = parse_code(word);
                bad = !code;
                if (code)
                    rule.code = *code;
            } else if (word.rfind("call=", 0) == 0) {
                auto n = parse_number(word.substr(5));
                bad = !n;
                rule.call = n.value_or(0);
            } else if (word.rfind("from=", 0) == 0) {
                auto n = parse_number(word.substr(5));
                bad = !n;
                rule.from = n.value_or(0);
            } else if (word.rfind("slot=", 0) == 0) {
                rule.slot = parse_number(word.substr(5));
                bad = !rule.slot;
            } else if (word.rfind("delay=", 0) == 0) {
                auto n = parse_number(word.substr(6));
                bad = !n;
                rule.delay_ms = n.value_or(0);
            } else if (word.rfind("late=", 0) == 0) {
                auto n = parse_number(word.substr(5));
                bad = !n;
                rule.late_ms = n.value_or(0);
            } else if (word.rfind("serial=", 0) == 0) {
                rule.serial = parse_serial(std::string_view(word).substr(7));
                bad = !rule.serial || rule.function != "C_GetTokenInfo";
            } else if (word == "pass") {
                rule.pass = true;
            } else if (word.rfind("attr=", 0) == 0) {
                rule.attr = parse_number(word.substr(5));
                bad = !rule.attr || rule.function != "C_GetAttributeValue";
            } else if (word.rfind("claim=", 0) == 0 || word.rfind("length=", 0) == 0) {
                bool claim = word[0] == 'c';
                auto& target = claim ? rule.claim : rule.length;
                target = parse_length(std::string_view(word).substr(claim ? 6 : 7));
                bad = !target || (rule.function != "C_GetAttributeValue" && rule.function != "C_Sign");
            } else if (word.rfind("drop=", 0) == 0) {
                rule.drop = word.substr(5);
                bad = !known_function(*rule.drop) || rule.function != "C_GetFunctionList";
            } else {
                bad = true;
            }
            ++field;
        }
        if (field == 0 && !rule.label)
            continue;
        if (bad || field < 2) {
            if (reported.insert(line).second)
                std::fprintf(stderr, "quillomat-faultmodule: ignoring rule \"%s\"\n", line.c_str());
            continue;
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

void read_counts(const char* path)
{
    counts.fill(0);
    std::ifstream in(path);
    std::string name;
    unsigned long n = 0;
    while (in >> name >> n)
        for (std::size_t i = 0; i < function_count; ++i)
            if (name == functions[i].name)
                counts[i] = n;
}

void write_counts(const char* path)
{
    std::ostringstream text;
    for (std::size_t i = 0; i < function_count; ++i)
        if (counts[i])
            text << functions[i].name << ' ' << counts[i] << '\n';
    // Written aside and renamed, so a reader never sees half a file.
    std::string tmp = std::string(path) + ".tmp." + std::to_string(getpid());
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text.str();
    }
    std::rename(tmp.c_str(), path);
}

std::optional<CK_SLOT_ID> slot_of(Scope scope, CK_ULONG handle)
{
    if (scope == Scope::slot)
        return handle;
    if (scope == Scope::session && real) {
        CK_SESSION_INFO info{};
        if (real->C_GetSessionInfo(handle, &info) == CKR_OK)
            return info.slotID;
    }
    return std::nullopt;
}

std::optional<std::string> label_of(CK_SLOT_ID slot)
{
    if (!real)
        return std::nullopt;
    CK_TOKEN_INFO info{};
    if (real->C_GetTokenInfo(slot, &info) != CKR_OK)
        return std::nullopt;
    std::size_t n = sizeof info.label;
    while (n > 0 && info.label[n - 1] == ' ')
        --n;
    return std::string(reinterpret_cast<const char*>(info.label), n);
}

void trace(Id id, CK_RV rv)
{
    const char* path = std::getenv("QUILLOMAT_FAULT_TRACE");
    if (!path || !*path)
        return;
    std::lock_guard guard(state_mutex);
    if (std::FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s 0x%lX\n", functions[id].name, static_cast<unsigned long>(rv));
        std::fclose(f);
    }
}

// Counts the call and gives the rule that sets its fault, if any.
std::optional<Rule> fault_for(Id id, std::optional<CK_ULONG> handle)
{
    std::lock_guard guard(state_mutex);
    const char* counts_path = std::getenv("QUILLOMAT_FAULT_COUNTS");
    bool counted = counts_path && *counts_path;
    if (counted)
        read_counts(counts_path);
    unsigned long n = ++counts[id];
    if (counted)
        write_counts(counts_path);
    for (const Rule& rule : read_rules()) {
        if (rule.function != functions[id].name)
            continue;
        if (rule.call && n != rule.call)
            continue;
        if (rule.from && n < rule.from)
            continue;
        if (rule.slot || rule.label) {
            auto slot = handle ? slot_of(functions[id].scope, *handle) : std::nullopt;
            if (!slot || (rule.slot && *slot != *rule.slot))
                continue;
            if (rule.label && label_of(*slot) != *rule.label)
                continue;
        }
        return rule;
    }
    return std::nullopt;
}

// What a passing rule changes in a successful answer, per function.
template <class... A>
void rewrite(const Rule&, A...)
{
}

void rewrite(const Rule& rule, CK_SLOT_ID, CK_TOKEN_INFO_PTR info)
{
    if (!rule.serial)
        return;
    std::memset(info->serialNumber, ' ', sizeof info->serialNumber);
    std::memcpy(info->serialNumber, rule.serial->data(), rule.serial->size());
}

void rewrite(const Rule& rule, CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR attrs, CK_ULONG count)
{
    for (CK_ULONG i = 0; i < count; ++i) {
        if (rule.attr && attrs[i].type != *rule.attr)
            continue;
        const auto& change = attrs[i].pValue ? rule.length : rule.claim;
        if (change)
            attrs[i].ulValueLen = change->applied_to(attrs[i].ulValueLen);
    }
}

void rewrite(const Rule& rule, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR signature, CK_ULONG_PTR length)
{
    const auto& change = signature ? rule.length : rule.claim;
    if (change && length)
        *length = change->applied_to(*length);
}

template <Id id, auto member, class F>
struct Forward;

template <Id id, auto member, class... A>
struct Forward<id, member, CK_RV (*)(A...)> {
    static CK_RV call(A... args)
    {
        std::optional<CK_ULONG> handle;
        if constexpr (sizeof...(A) > 0) {
            using First = std::tuple_element_t<0, std::tuple<A...>>;
            if constexpr (std::is_integral_v<First>)
                if (functions[id].scope != Scope::none)
                    handle = static_cast<CK_ULONG>(std::get<0>(std::tuple<A...>(args...)));
        }
        CK_RV rv;
        auto rule = fault_for(id, handle);
        // Outside the lock: other threads' calls go on meanwhile.
        if (rule && rule->delay_ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(rule->delay_ms));
        if (rule && rule->throws)
            throw std::bad_alloc();
        if (rule && !rule->passes()) {
            rv = rule->code;
        } else {
            auto target = real ? real->*member : nullptr;
            rv = target ? target(args...) : CKR_FUNCTION_NOT_SUPPORTED;
        }
        if (rule && rule->late_ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(rule->late_ms));
        if (rule && rule->passes() && rv == CKR_OK) {
            rewrite(*rule, args...);
            rv = rule->code;
        }
        trace(id, rv);
        return rv;
    }
};

CK_RV load_real(CK_FUNCTION_LIST_PTR_PTR list);

void fill_list()
{
    shim_list.version = real->version;
#define FAULT_FILL(name, scope) \
    shim_list.name = &Forward<id_##name, &CK_FUNCTION_LIST::name, decltype(CK_FUNCTION_LIST::name)>::call;
    FAULT_FUNCTIONS(FAULT_FILL)
#undef FAULT_FILL
    shim_list.C_GetFunctionList = &C_GetFunctionList;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    auto rule = fault_for(id_C_GetFunctionList, std::nullopt);
    if (rule && rule->delay_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(rule->delay_ms));
    if (rule && !rule->passes()) {
        trace(id_C_GetFunctionList, rule->code);
        return rule->code;
    }
    CK_RV rv = load_real(list);
    if (rule && rv == CKR_OK) {
        if (rule->drop) {
            std::lock_guard guard(state_mutex);
            holed_list = shim_list;
#define FAULT_DROP(name, scope) \
    if (*rule->drop == #name)   \
        holed_list.name = nullptr;
            FAULT_FUNCTIONS(FAULT_DROP)
#undef FAULT_DROP
            *list = &holed_list;
        }
        rv = rule->code;
    }
    trace(id_C_GetFunctionList, rv);
    return rv;
}

namespace {

CK_RV load_real(CK_FUNCTION_LIST_PTR_PTR list)
{
    if (!list)
        return CKR_ARGUMENTS_BAD;
    std::lock_guard guard(state_mutex);
    if (!real) {
        const char* target = std::getenv("QUILLOMAT_FAULT_TARGET");
        if (!target || !*target)
            target = "/usr/lib/softhsm/libsofthsm2.so";
        void* library = dlopen(target, RTLD_NOW | RTLD_LOCAL);
        auto get = library ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList")) : nullptr;
        CK_FUNCTION_LIST_PTR found = nullptr;
        if (!get || get(&found) != CKR_OK || !found) {
            std::fprintf(stderr, "quillomat-faultmodule: cannot load %s\n", target);
            return CKR_GENERAL_ERROR;
        }
        real = found;
        fill_list();
    }
    *list = &shim_list;
    return CKR_OK;
}

}  // namespace
