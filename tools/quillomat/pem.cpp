#include "pem.h"

#include "base64.h"

namespace {

constexpr std::string_view begin_mark = "-----BEGIN ";
constexpr std::string_view end_mark = "\n-----END ";
constexpr std::string_view dashes = "-----";
constexpr std::size_t npos = std::string_view::npos;

// One line from `rest`: up to the next line feed or the end; a carriage return
// right before the line feed and then trailing blanks and tabs are dropped.
// `rest` moves past the line and its line feed.
std::string_view take_line(std::string_view& rest)
{
    std::size_t nl = rest.find('\n');
    std::string_view line;
    if (nl == npos) {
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

std::string_view line_at(std::string_view text, std::size_t at)
{
    std::string_view rest = text.substr(at);
    return take_line(rest);
}

std::string without_blanks(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != ' ' && c != '\t')
            out += c;
    return out;
}

// The BEGIN and END lines ahead of a position that only moves forward. Each
// search remembers where it started and what it found, so that the many
// broken blocks of a hostile file do not send it over the same bytes again:
// the whole read stays linear in the file's size.
class Marks {
public:
    explicit Marks(std::string_view text) : text_(text) {}

    // Where the next BEGIN line starts, at `from` (a line start) or after.
    std::size_t next_begin(std::size_t from)
    {
        if (from < begin_from_ || (begin_at_ != npos && begin_at_ < from)) {
            begin_from_ = from;
            if (text_.substr(from, begin_mark.size()) == begin_mark) {
                begin_at_ = from;
            } else {
                std::size_t at = text_.find(nl_begin_, from);
                begin_at_ = at == npos ? npos : at + 1;
            }
        }
        return begin_at_;
    }

    // The line feed of the next "\n-----END " at `from` or after.
    std::size_t next_end(std::size_t from)
    {
        if (from < end_from_ || (end_at_ != npos && end_at_ < from)) {
            end_from_ = from;
            end_at_ = text_.find(end_mark, from);
            end_line_known_ = false;
        }
        return end_at_;
    }

    // What follows "-----END " on the line that next_end found, as a line.
    std::string_view end_line()
    {
        if (!end_line_known_) {
            end_line_ = line_at(text_, end_at_ + end_mark.size());
            end_line_known_ = true;
        }
        return end_line_;
    }

private:
    const std::string nl_begin_ = std::string("\n").append(begin_mark);
    std::string_view text_;
    std::size_t begin_from_ = npos, begin_at_ = npos;
    std::size_t end_from_ = npos, end_at_ = npos;
    std::string_view end_line_;
    bool end_line_known_ = false;
};

}  // namespace

std::optional<PemBlock> pem_first_block(std::string_view text)
{
    Marks marks(text);
    std::size_t from = 0;
    for (;;) {
        std::size_t at = marks.next_begin(from);
        if (at == npos)
            return std::nullopt;
        std::string_view rest = text.substr(at + begin_mark.size());

        std::string_view label = take_line(rest);
        if (label.size() < dashes.size() || label.substr(label.size() - dashes.size()) != dashes) {
            from = text.size() - rest.size();
            continue;
        }
        label.remove_suffix(dashes.size());

        bool headers = false;
        for (;;) {
            std::string_view next = rest;
            std::string_view line = take_line(next);
            if (rest.empty() || line.find(':') == npos)
                break;
            headers = true;
            rest = next;
        }
        // Broken or not, the search goes on from the body's start.
        const std::size_t body = text.size() - rest.size();
        from = body;

        // The END line's text after "-----END ", trimmed as a line, must be
        // the label and the dashes, nothing more.
        std::size_t body_end;
        std::string_view end_line;
        if (!headers && rest.substr(0, end_mark.size() - 1) == end_mark.substr(1)) {
            body_end = body;
            end_line = line_at(text, body + end_mark.size() - 1);
        } else {
            body_end = marks.next_end(body);
            if (body_end == npos)
                continue;
            end_line = marks.end_line();
        }
        if (end_line.size() != label.size() + dashes.size() || end_line.substr(0, label.size()) != label ||
            end_line.substr(label.size()) != dashes)
            continue;

        // A body that holds the next BEGIN line holds a "-", which no Base64
        // text does: decoding it would only fail, after reading it all.
        if (body_end > body && marks.next_begin(body) < body_end)
            continue;
        auto content = base64_decode(without_blanks(text.substr(body, body_end - body)));
        if (!content)
            continue;
        return PemBlock{std::string(label), std::move(*content)};
    }
}
