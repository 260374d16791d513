// The PEM reader and the outer form of a bundle file.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base64.h"
#include "bundle_file.h"
#include "hostile_pem.h"
#include "pem.h"
#include "pem_reference.h"

namespace {

// The length is given because the bytes hold 0x00, where a C string would end. The 0xff byte keeps
// the payload from being text.
const Bytes payload = to_bytes(std::string("\x30\x82\x01\x0a quillomat bundle \xff\x00 end", 28));
// 28 bytes are 9 groups of 3 plus one byte, so the last group is padded and cutting the final
// character at 39 breaks it.
const std::string b64 = base64_encode(payload);   // 40 characters, ending in "="
// Two halves of 20 characters each, used to spread the body over two lines.
const std::string b64a = b64.substr(0, 20), b64b = b64.substr(20);
// A second content, distinct from payload, so a test can tell which block was taken.
const Bytes other = to_bytes("other block");
const std::string other64 = base64_encode(other);

struct PemCase {
    const char* name;
    std::string text;
    // The content is compared only when a label is expected.
    std::optional<std::string> label;   // nothing: no block decodes
    Bytes content;
};

std::string block(const std::string& label, const std::string& body)
{
    // LF line ends, with one after the END line too. Cases that need other endings spell the text
    // out.
    return "-----BEGIN " + label + "-----\n" + body + "\n-----END " + label + "-----\n";
}

std::vector<PemCase> pem_cases()
{
    return {
        {"one block", block("PKCS7", b64), "PKCS7", payload},
        {"body over two lines", block("PKCS7", b64a + "\n" + b64b), "PKCS7", payload},
        {"CRLF line ends", "-----BEGIN PKCS7-----\r\n" + b64a + "\r\n" + b64b + "\r\n-----END PKCS7-----\r\n",
         "PKCS7", payload},
        {"trailing blanks and tabs, blanks inside the body",
         "-----BEGIN PKCS7----- \t\r\n" + b64a.substr(0, 7) + " \t" + b64a.substr(7) + "  \n" + b64b +
             "\t\n-----END PKCS7-----  \t\r\n",
         "PKCS7", payload},
        {"header lines are skipped",
         "-----BEGIN PKCS7-----\nProc-Type: 4,ENCRYPTED\r\nComment:x\n" + b64 + "\n-----END PKCS7-----\n", "PKCS7",
         payload},
        {"text before and after", "issued today\r\n\n" + block("PKCS7", b64) + "trailing words", "PKCS7", payload},
        {"END line at the end of the file", "-----BEGIN PKCS7-----\n" + b64 + "\n-----END PKCS7-----", "PKCS7",
         payload},
        {"any label, and the first block wins", block("CERTIFICATE", other64) + block("PKCS7", b64), "CERTIFICATE",
         other},
        {"empty label", block("", b64), "", payload},
        {"empty body right after the BEGIN line", "-----BEGIN X-----\n-----END X-----\n", "X", {}},

        {"bad Base64 is passed over", block("PKCS7", "QQ=A") + block("NEXT", other64), "NEXT", other},
        {"a letter outside the alphabet", block("PKCS7", b64a + "*" + b64b), std::nullopt, {}},
        {"missing padding", block("PKCS7", b64.substr(0, 39)), std::nullopt, {}},
        {"BEGIN not at a line start", "x" + block("PKCS7", b64), std::nullopt, {}},
        {"BEGIN line without closing dashes", "-----BEGIN PKCS7----\n" + b64 + "\n-----END PKCS7-----\n",
         std::nullopt, {}},
        {"END with another label", "-----BEGIN PKCS7-----\n" + b64 + "\n-----END CMS-----\n", std::nullopt, {}},
        {"END line with more on it", "-----BEGIN PKCS7-----\n" + b64 + "\n-----END PKCS7----- x\n", std::nullopt, {}},
        {"carriage return at the very end", "-----BEGIN PKCS7-----\n" + b64 + "\n-----END PKCS7-----\r",
         std::nullopt, {}},
        {"no END line", "-----BEGIN PKCS7-----\n" + b64 + "\n", std::nullopt, {}},
        {"BEGIN line alone at the end", "-----BEGIN PKCS7-----", std::nullopt, {}},
        {"header lines and an empty body", "-----BEGIN X-----\nA: b\n-----END X-----\n", std::nullopt, {}},
        {"lower-case armour", "-----begin pkcs7-----\n" + b64 + "\n-----end pkcs7-----\n", std::nullopt, {}},
        {"nothing", "", std::nullopt, {}},

        // The search goes on behind the broken block's BEGIN line, so a block
        // inside the broken one's body is found.
        {"block inside a broken one", "-----BEGIN OUTER-----\n" + block("INNER", b64), "INNER", payload},
        {"broken BEGIN line, block right after", "-----BEGIN A----\n" + block("B", b64), "B", payload},
        // ... and behind its header lines: a BEGIN line that looks like a header is skipped with them.
        {"header lines are skipped on a broken block too",
         "-----BEGIN A-----\nNote: x\n-----BEGIN B: y-----\n" + b64 + "\n-----END B: y-----\n", std::nullopt, {}},
    };
}

namespace reference = testing_support::pem_reference;

// Both readers on one text; a difference is reported with the text escaped.
void expect_same_as_reference(const std::string& text)
{
    // Both readers must agree on whether a block is found and, if one is, on its label and
    // content. The ASSERTs stop at the first difference, and the callers check HasFatalFailure to
    // stop their loops too.
    auto got = pem_first_block(text);
    auto want = reference::first_block(text);
    std::string shown;
    // Line ends and tabs are escaped so the failure message shows where they are.
    for (unsigned char c : text)
        shown += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : c == '\t' ? std::string("\\t")
                                                                                              : std::string(1, char(c));
    ASSERT_EQ(got.has_value(), want.has_value()) << shown;
    if (got) {
        ASSERT_EQ(got->label, want->label) << shown;
        ASSERT_EQ(got->content, want->content) << shown;
    }
}

}  // namespace

TEST(Pem, FirstBlockThatDecodes)
{
    for (const auto& c : pem_cases()) {
        SCOPED_TRACE(c.name);
        auto got = pem_first_block(c.text);
        // This ASSERT stops the case before *c.label is read when a block was found but none was
        // expected.
        ASSERT_EQ(got.has_value(), c.label.has_value());
        if (got) {
            EXPECT_EQ(got->label, *c.label);
            EXPECT_EQ(got->content, c.content);
        }
    }
}

// Bytes pass through unchanged unless the upper-case "-----BEGIN PKCS7-----" marker occurs
// somewhere, even mid-line. Then the first block that decodes, of any label, is returned, and
// nullopt if none decodes.
TEST(BundleFile, PemOnlyWhenThePkcs7MarkerIsThere)
{
    // The length is given because the bytes hold zeros.
    const Bytes der = to_bytes(std::string("\x30\x80\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02\x00\x00", 15));
    const std::string cert_pem = block("CERTIFICATE", other64);
    struct Case {
        const char* name;
        Bytes file;
        std::optional<Bytes> bundle;
    } cases[] = {
        {"DER as it is", der, der},
        {"empty file as it is", {}, Bytes{}},
        {"PEM with another label, no marker: as it is", to_bytes(cert_pem), to_bytes(cert_pem)},
        {"lower-case marker: as it is", to_bytes("-----begin pkcs7-----\n" + b64 + "\n-----end pkcs7-----\n"),
         to_bytes("-----begin pkcs7-----\n" + b64 + "\n-----end pkcs7-----\n")},
        {"PKCS7 block", to_bytes(block("PKCS7", b64)), payload},
        {"CRLF and headers give the same bytes",
         to_bytes("-----BEGIN PKCS7-----\r\nComment: from the CA\r\n" + b64a + "\r\n" + b64b +
                  "\r\n-----END PKCS7-----\r\n"),
         payload},
        {"certificate block before the PKCS7 block", to_bytes(cert_pem + block("PKCS7", b64)), other},
        {"marker in the middle of a line counts",
         to_bytes("see -----BEGIN PKCS7----- below\n" + cert_pem), other},
        {"marker but nothing decodes", to_bytes(block("PKCS7", "not base64!")), std::nullopt},
        {"marker, broken block, then a good one", to_bytes(block("PKCS7", "@@@@") + block("PKCS7", b64)), payload},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bundle_from_file_bytes(c.file), c.bundle);
    }
}

TEST(Pem, SameAnswerAsTheReferenceReader)
{
    for (const auto& c : pem_cases()) {
        SCOPED_TRACE(c.name);
        expect_same_as_reference(c.text);
    }

    // Texts made of the pieces that the rules turn on, in every order: marks,
    // line ends, blanks, colons, labels, Base64 and what breaks it.
    const std::string pieces[] = {"-----BEGIN ", "-----END ", "-----", "\n", "\n", "\r\n", "\r", " ", "\t", ":",
                                  "A", "B", "=", "QQ==", "QUJD", b64a, b64b, "*", "-", "-----BEGIN A-----\n",
                                  "-----BEGIN A-----\n", "-----BEGIN B-----", "\n-----END A-----", "-----END A-----\n",
                                  "\n-----END B-----", "A-----"};
    // A fixed seed makes every run produce the same texts, so a failure can be repeated.
    std::mt19937 random(20261215);
    // Each text has 0 to 24 pieces, picked with repetition.
    std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1), length(0, 24);
    int decoded = 0;
    for (int i = 0; i < 60000; ++i) {
        std::string text;
        for (std::size_t n = length(random); n > 0; --n)
            text += pieces[piece(random)];
        expect_same_as_reference(text);
        // An ASSERT inside the helper returns only from the helper, so the loop checks for a fatal
        // failure and stops here.
        if (HasFatalFailure())
            return;
        decoded += pem_first_block(text).has_value();
    }
    // The pieces must reach the blocks that decode, not only the broken ones.
    EXPECT_GT(decoded, 300);

    // Whole lines, in the shapes of real and broken blocks.
    const std::string lines[] = {"-----BEGIN A-----", "-----BEGIN B-----", "-----BEGIN A----", "-----END A-----",
                                 "-----END B-----",   "-----END A----- x", "-----END A-----\r", "Comment: x",
                                 "QQ==",              b64a,                b64b,                "",
                                 " \t",               "-----BEGIN A: x-----", "QQ=A"};
    // Each text has 0 to 10 lines.
    std::uniform_int_distribution<std::size_t> line(0, std::size(lines) - 1), count(0, 10);
    for (int i = 0; i < 30000; ++i) {
        std::string text;
        for (std::size_t n = count(random); n > 0; --n)
            text += lines[line(random)] + (random() % 4 ? "\n" : "\r\n");
        // One text in three loses its last character. The text can then end without a line end or
        // with a bare carriage return.
        if (random() % 3 == 0 && !text.empty())
            text.pop_back();
        expect_same_as_reference(text);
        if (HasFatalFailure())
            return;
    }
}

// The reader runs on the user-interface thread: a hostile file of 1 MiB must
// not hold it for seconds. Linear reading takes milliseconds, a search of the
// rest of the file per BEGIN line takes many seconds; the bound sits between,
// far from both, so that a slow or instrumented build still passes.
TEST(BundleFile, HostileFilesAreReadInLinearTime)
{
    // Each shape brings its own expectations: whether it decodes, and to what content.
    for (const auto& shape : testing_support::hostile_pem_files(1024 * 1024)) {
        SCOPED_TRACE(shape.name);
        const Bytes file = to_bytes(shape.text);
        // steady_clock cannot jump with the wall clock, so the measured time is just the read.
        auto started = std::chrono::steady_clock::now();
        auto bundle = bundle_from_file_bytes(file);
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(took, std::chrono::seconds(1));
        // The time is checked before the result, so a slow read is reported even when the result
        // is also wrong.
        ASSERT_EQ(bundle.has_value(), shape.decodes);
        if (bundle) {
            EXPECT_EQ(*bundle, to_bytes(shape.content));
        }
    }
}
