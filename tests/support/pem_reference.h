#pragma once
// The PEM reader as it was before it was made linear, kept word for word: it
// searches the rest of the file again for each broken block, which makes it
// slow on hostile files but plain to check against the rules. The reader in
// use must give the same answer for every input; the PEM tests and the PEM
// fuzz target hold it to that.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base64.h"
#include "pem.h"

namespace testing_support::pem_reference {

constexpr std::string_view begin_mark = "-----BEGIN ";
constexpr std::string_view end_mark = "\n-----END ";
constexpr std::string_view dashes = "-----";

inline std::string_view take_line(std::string_view& rest)
{
    std::size_t nl = rest.find('\n');
    std::string_view line;
    if (nl == std::string_view::npos) {
        line = rest;
        rest = {};
    } else {
        line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    return line;
}

inline std::optional<std::size_t> find_begin(std::string_view rest)
{
    if (rest.substr(0, begin_mark.size()) == begin_mark)
        return 0;
    std::size_t at = rest.find(std::string("\n").append(begin_mark));
    if (at == std::string_view::npos)
        return std::nullopt;
    return at + 1;
}

inline std::string without_blanks(std::string_view s)
{
    std::string out;
    for (char c : s)
        if (c != ' ' && c != '\t')
            out += c;
    return out;
}

inline std::optional<PemBlock> first_block(std::string_view text)
{
    std::string_view rest = text;
    for (;;) {
        auto at = find_begin(rest);
        if (!at)
            return std::nullopt;
        rest.remove_prefix(*at + begin_mark.size());

        std::string_view label = take_line(rest);
        if (label.size() < dashes.size() || label.substr(label.size() - dashes.size()) != dashes)
            continue;
        label.remove_suffix(dashes.size());

        bool headers = false;
        for (;;) {
            std::string_view next = rest;
            std::string_view line = take_line(next);
            if (rest.empty() || line.find(':') == std::string_view::npos)
                break;
            headers = true;
            rest = next;
        }

        std::size_t body_end;
        std::string_view trailer;
        if (!headers && rest.substr(0, end_mark.size() - 1) == end_mark.substr(1)) {
            body_end = 0;
            trailer = rest.substr(end_mark.size() - 1);
        } else {
            body_end = rest.find(end_mark);
            if (body_end == std::string_view::npos)
                continue;
            trailer = rest.substr(body_end + end_mark.size());
        }

        if (trailer.substr(0, label.size()) != label ||
            trailer.substr(label.size(), dashes.size()) != dashes)
            continue;
        std::string_view end_rest = trailer.substr(label.size() + dashes.size());
        if (!take_line(end_rest).empty())
            continue;

        auto content = base64_decode(without_blanks(rest.substr(0, body_end)));
        if (!content)
            continue;
        return PemBlock{std::string(label), std::move(*content)};
    }
}

}  // namespace testing_support::pem_reference
