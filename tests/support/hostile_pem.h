#pragma once
// Bundle files of a given size in the shapes that cost a PEM reader the most:
// thousands of BEGIN lines whose blocks each fail late, and the plain cases
// beside them. Shared by the PEM tests and the bundle benchmark.

#include <cstddef>
#include <string>
#include <vector>

#include "base64.h"

namespace testing_support {

struct PemShape {
    const char* name;
    std::string text;
    std::string content;   // what the first block that decodes holds; empty when none does
    bool decodes = false;
};

inline std::vector<PemShape> hostile_pem_files(std::size_t size)
{
    const std::string begin = "-----BEGIN PKCS7-----\n";
    auto repeat = [size](const std::string& unit, std::size_t leave = 0) {
        std::string out;
        out.reserve(size);
        while (out.size() + unit.size() + leave <= size)
            out += unit;
        return out;
    };
    const std::string good_content = "the one block that decodes";
    const std::string good = "-----BEGIN PKCS7-----\n" + base64_encode(to_bytes(good_content)) + "\n-----END PKCS7-----\n";
    // Base64 in lines of 64 with their line feeds fills what the armour leaves.
    std::string big_content((size - 64) / 65 * 48, '\x5a');
    std::string big_b64 = base64_encode(to_bytes(big_content)), big = begin;
    for (std::size_t i = 0; i < big_b64.size(); i += 64)
        big += big_b64.substr(i, 64) + "\n";
    big += "-----END PKCS7-----\n";

    const std::size_t tail = size / 2;
    return {
        {"BEGIN lines, no END line", repeat(begin), "", false},
        {"BEGIN lines, then an END line of their label", repeat(begin, 22) + "*\n-----END PKCS7-----\n", "", false},
        {"BEGIN lines, then an END line of another label", repeat(begin, 20) + "-----END OTHER-----\n", "", false},
        {"BEGIN lines, then an END line with more on it",
         repeat(begin, tail) + "-----END PKCS7-----" + std::string(tail - 21, ' ') + "x\n", "", false},
        {"BEGIN lines with a header line each", repeat(begin + "Comment: x\n"), "", false},
        {"BEGIN lines with Base64 between them", repeat(begin + "QUJ\n", 20) + "-----END PKCS7-----\n", "", false},
        {"BEGIN lines, then a block that decodes", repeat(begin, good.size()) + good, good_content, true},
        {"BEGIN and END lines of other labels in turn", repeat(begin + "-----END OTHER-----\n"), "", false},
        {"one block of the whole size", big, big_content, true},
        {"one line without a line feed", begin.substr(0, 21) + std::string(size - 21, 'A'), "", false},
    };
}

}  // namespace testing_support
