// Small text helpers: splitting, joining, trimming, lines, prefix tests, integer
// reading and numbered "$N$" templates. Strings hold bytes (UTF-8 by convention).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarq {

// Space, tab, LF and CR only (not vertical tab or form feed).
constexpr bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// {before, after} the first occurrence of separator, or {s} when it does not occur.
std::vector<std::string> split_first(std::string_view s, std::string_view separator);
// Pieces between occurrences of c (or of any delimiter), empty pieces dropped.
std::vector<std::string> split(std::string_view s, char c);
// Every "\\" becomes "/", in place.
void backslash_to_slash(std::string& text);
// Each byte lower-cased by the current locale's classification.
std::string to_lower(std::string_view text);

std::vector<std::string> split_any(std::string_view s, std::string_view delimiters);
// Every piece, empty ones included: "" gives one empty piece.
std::vector<std::string_view> split_keep_empty(std::string_view s, char c);
std::vector<std::string_view> split_any_keep_empty(std::string_view s, std::string_view delimiters);
// strings[first] .. strings[min(first + count, size) - 1] joined; count -1: to the end.
std::string join(std::string_view separator, const std::vector<std::string>& strings,
                 std::size_t first = 0, std::ptrdiff_t count = -1);

std::string_view trim_view(std::string_view s);
void trim(std::string& s);
// Removes one final CR, LF or CR LF.
void strip_line_end(std::string& s);
// Removes every CR and LF at the end.
void strip_newlines(std::string& s);
// The next line end at or after cursor (LF, CR or CR LF); cursor moves past it.
// At the end of the text both are `end`.
const char* next_line_end(const char*& cursor, const char* end);
// Lines ended by LF, CR LF or CR, after a leading UTF-8 byte order mark; a final
// line end adds no empty line.
std::vector<std::string> split_lines(std::string_view text);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string to_upper(std::string_view s);
// The int a standard input stream reads (leading whitespace skipped, trailing
// text ignored); 0 when no number can be read.
[[nodiscard]] int parse_int(std::string_view s);
// The value of a hexadecimal digit; 0 for any other character.
int hex_value(char c);

// A text with numbered "$N$" placeholders and its arguments.
struct text_template {
    std::string text;
    bool set = false;
    std::map<int, std::string> args;

    void assign(std::string_view t) {
        text = t;
        set = true;
    }
};

// "$N$" becomes argument N (nothing when absent), "$$" one "$"; a "$" without a
// closing one is dropped.
std::string expand_template(const text_template& t);

} // namespace tarq
