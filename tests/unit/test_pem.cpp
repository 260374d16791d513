// The PEM reader and the outer form of a bundle file.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base64.h"
#include "bundle_file.h"
#include "pem.h"

namespace {

const Bytes payload = to_bytes(std::string("\x30\x82\x01\x0a quillomat bundle \xff\x00 end", 28));
const std::string b64 = base64_encode(payload);   // 40 characters, ending in "="
const std::string b64a = b64.substr(0, 20), b64b = b64.substr(20);
const Bytes other = to_bytes("other block");
const std::string other64 = base64_encode(other);

struct PemCase {
    const char* name;
    std::string text;
    std::optional<std::string> label;   // nothing: no block decodes
    Bytes content;
};

std::string block(const std::string& label, const std::string& body)
{
    return "-----BEGIN " + label + "-----\n" + body + "\n-----END " + label + "-----\n";
}

}  // namespace

TEST(Pem, FirstBlockThatDecodes)
{
    const PemCase cases[] = {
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = pem_first_block(c.text);
        ASSERT_EQ(got.has_value(), c.label.has_value());
        if (got) {
            EXPECT_EQ(got->label, *c.label);
            EXPECT_EQ(got->content, c.content);
        }
    }
}

TEST(BundleFile, PemOnlyWhenThePkcs7MarkerIsThere)
{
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
