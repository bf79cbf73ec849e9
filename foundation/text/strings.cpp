/*
 * Cuts, joins, trims and converts byte strings without keeping state between calls. The delimiter
 * splitters share one scan, split_by, and differ in the delimiter test, the piece type and whether
 * empty pieces stay. split_lines instead walks a cursor with next_line_end, which treats CR LF as
 * one end. trim applies the bounds found by trim_view, and expand_template reads its placeholder
 * numbers with parse_int. Functions that return views point into the caller's text, which must
 * outlive them.
 */
#include "foundation/text/strings.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace tarq {

namespace {

constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

// Piece is either an owning string or a view into s; emplace_back builds both from the same
// substring.
template <class Piece, class IsDelimiter>
std::vector<Piece> split_by(std::string_view s, IsDelimiter is_delimiter, bool keep_empty) {
    std::vector<Piece> out;
    std::size_t start = 0;
    // i runs one past the last character, so the end of the text closes the final piece just as a
    // delimiter does. For "a,,b" the pieces close at 1, 2 and 4; the one at 2 is empty and stays
    // only with keep_empty.
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i < s.size() && !is_delimiter(s[i])) continue;
        if (keep_empty || i > start) out.emplace_back(s.substr(start, i - start));
        start = i + 1;
    }
    return out;
}

// The lambda keeps a view, not a copy, so the delimiter characters must live as long as it is
// used.
auto one_of(std::string_view delimiters) {
    return [delimiters](char c) { return delimiters.find(c) != std::string_view::npos; };
}

auto equal_to(char d) {
    return [d](char c) { return c == d; };
}

} // namespace

// Only the first separator cuts: "a=b=c" at "=" gives "a" and "b=c". Callers must check the size
// before reading a second element.
std::vector<std::string> split_first(std::string_view s, std::string_view separator) {
    const std::size_t at = s.find(separator);
    if (at == std::string_view::npos) return {std::string(s)};
    return {std::string(s.substr(0, at)), std::string(s.substr(at + separator.size()))};
}

std::vector<std::string> split(std::string_view s, char c) {
    return split_by<std::string>(s, equal_to(c), false);
}

std::vector<std::string> split_any(std::string_view s, std::string_view delimiters) {
    return split_by<std::string>(s, one_of(delimiters), false);
}

std::vector<std::string_view> split_keep_empty(std::string_view s, char c) {
    return split_by<std::string_view>(s, equal_to(c), true);
}

std::vector<std::string_view> split_any_keep_empty(std::string_view s,
                                                   std::string_view delimiters) {
    return split_by<std::string_view>(s, one_of(delimiters), true);
}

std::string join(std::string_view separator, const std::vector<std::string>& strings,
                 std::size_t first, std::ptrdiff_t count) {
    std::size_t last = strings.size();
    // count is compared with what remains after first instead of being added to it, so a large
    // count cannot overflow. A negative or too large count keeps last at the end, and a first
    // beyond the end joins nothing.
    if (count >= 0 && first <= strings.size() &&
        static_cast<std::size_t>(count) < strings.size() - first)
        last = first + static_cast<std::size_t>(count);
    std::string out;
    for (std::size_t i = first; i < last; ++i) {
        if (i > first) out.append(separator);
        out.append(strings[i]);
    }
    return out;
}

std::string_view trim_view(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b]))
        ++b;
    while (e > b && is_blank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

void trim(std::string& s) {
    const std::string_view t = trim_view(s);
    // The view points into s, so its offset is taken before any erase. The tail goes first because
    // cutting the front would shift the positions: for "  ab " start is 2, the text is cut at 4,
    // then two characters leave the front.
    const std::size_t start = static_cast<std::size_t>(t.data() - s.data());
    s.erase(start + t.size());
    s.erase(0, start);
}

void strip_line_end(std::string& s) {
    // The pair is tested first; otherwise only its LF would go and the CR would stay.
    if (ends_with(s, "\r\n"))
        s.resize(s.size() - 2);
    else if (!s.empty() && (s.back() == '\r' || s.back() == '\n'))
        s.pop_back();
}

void strip_newlines(std::string& s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n'))
        s.pop_back();
}

const char* next_line_end(const char*& cursor, const char* end) {
    for (const char* p = cursor; p < end; ++p) {
        if (*p != '\n' && *p != '\r') continue;
        // The bound is checked before p[1] is read, so a CR as the last character counts as a line
        // end by itself.
        cursor = (*p == '\r' && p + 1 < end && p[1] == '\n') ? p + 2 : p + 1;
        return p;
    }
    cursor = end;
    return end;
}

std::vector<std::string> split_lines(std::string_view text) {
    // Without this the mark would become part of the first line.
    if (starts_with(text, utf8_bom)) text.remove_prefix(utf8_bom.size());
    std::vector<std::string> lines;
    const char* cursor = text.data();
    const char* end = text.data() + text.size();
    // Each call moves the cursor forward, so the loop ends. "a\n" leaves the cursor at the end
    // after one line, while "a\n\n" gives "a" and an empty line.
    while (cursor < end) {
        const char* start = cursor;
        const char* line_end = next_line_end(cursor, end);
        lines.emplace_back(start, line_end);
    }
    return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.starts_with(prefix);
}
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.ends_with(suffix);
}

std::string to_upper(std::string_view s) {
    std::string out(s);
    // toupper is defined only for unsigned char values and EOF, hence the cast. Working byte by
    // byte, it cannot change the length.
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

int parse_int(std::string_view s) {
    std::istringstream in{std::string(s)};
    int v = 0;
    in >> v; // no number leaves 0; out of range leaves the nearest limit
    return v;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

std::string expand_template(const text_template& t) {
    const std::string_view s = t.text;
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '$') {
            out.push_back(s[i++]);
            continue;
        }
        const std::size_t close = s.find('$', i + 1);
        if (close == std::string_view::npos) { // unclosed: the "$" alone is dropped
            ++i;
            continue;
        }
        if (close == i + 1) {
            out.push_back('$');
        } else {
            // Text between the signs that is not a number reads as 0 and so selects argument 0.
            // With argument 1 set to "X", "a$1$b" becomes "aXb".
            const auto arg = t.args.find(parse_int(s.substr(i + 1, close - i - 1)));
            if (arg != t.args.end()) out.append(arg->second);
        }
        // Goes on after the closing sign in the template, so a "$" inside an inserted argument is
        // not expanded.
        i = close + 1;
    }
    return out;
}

void backslash_to_slash(std::string& text) {
    std::replace(text.begin(), text.end(), '\\', '/');
}

std::string to_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace tarq
