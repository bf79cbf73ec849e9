/*
 * Splits path texts that may use '/', '\' or a drive prefix, quotes text for a shell and tests
 * file names by one fixed set of rules, all without shared state.
 */
#include "foundation/fs/path.h"

#include <array>
#include <cstring>

namespace tarq {

namespace {

bool is_absolute(std::string_view path) {
    return (!path.empty() && path[0] == '/') || (path.size() >= 2 && path[1] == ':');
}

// Bytes from 0x80 up pass, which admits UTF-8 names; as a signed char they would be negative and
// fall under the 0x20 test.
bool is_forbidden_byte(unsigned char c) {
    return c < 0x20 || std::strchr("\"*/:<>?\\|", c) != nullptr;
}

constexpr std::array<std::string_view, 22> reserved_names = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

} // namespace

std::string get_file_name(std::string_view path) {
    if (auto slash = path.rfind('/'); slash != std::string_view::npos)
        path.remove_prefix(slash + 1);
    if (auto back = path.rfind('\\'); back != std::string_view::npos) path.remove_prefix(back + 1);
    return std::string(path);
}

std::string get_directory(std::string_view path) {
    std::string_view rest = path;
    bool cut = false;
    if (auto slash = rest.rfind('/'); slash != std::string_view::npos) {
        rest = rest.substr(0, slash);
        cut = true;
    }
    if (auto back = rest.rfind('\\'); back != std::string_view::npos) {
        rest = rest.substr(0, back);
        cut = true;
    }
    if (!cut) return ".";
    // Directly below a root the separator must come back: "/x" leaves "" and gives "/", while
    // "/a/b" leaves "/a", which still holds one.
    if (is_absolute(path) && rest.find_first_of("/\\") == std::string_view::npos)
        return rest.empty() ? "/" : std::string(rest) + "\\";
    return std::string(rest);
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quoted part is closed, an escaped
        // quote added and a new part opened.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

bool is_valid_file_name(std::string_view name) {
    if (name.empty() || name.front() == ' ' || name.back() == ' ' || name.back() == '.')
        return false;
    for (char c : name)
        if (is_forbidden_byte(static_cast<unsigned char>(c))) return false;
    // No reserved name exceeds four characters, so a longer name cannot equal one.
    if (name.size() > 4) return true;
    std::string upper(name);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (std::string_view reserved : reserved_names)
        if (upper == reserved) return false;
    return true;
}

} // namespace tarq
