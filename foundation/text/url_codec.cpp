/*
 * Percent-encodes single bytes and builds and reads query strings on top of that. cgi_encode
 * encodes each key and value before adding '&' and '=', so such characters inside a value cannot
 * pass for separators. cgi_decode works in the reverse order: it cuts the raw text first, and
 * put_pair decodes the pieces. Both directions treat '+' as a space.
 */
#include "foundation/text/url_codec.h"

#include "foundation/text/strings.h"

namespace tarq {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

bool is_plain(unsigned char c, int mode) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')
        return true;
    return mode == 1 && (c == '-' || c == '.' || c == '~');
}

void put_pair(std::map<std::string, std::string>& out, const std::string& key,
              const std::string& value) {
    // Decoding happens before the lookup, so differently escaped spellings of one key share an
    // entry and the last value wins.
    if (!key.empty()) out[url_decode(key, true)] = url_decode(value, true);
}

} // namespace

std::string url_encode(std::string_view text, int mode, bool space_as_plus) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_plain(c, mode)) {
            out += ch;
        } else if (c == ' ' && space_as_plus) {
            out += '+';
        } else {
            out += '%';
            out += hex_digits[c >> 4];
            out += hex_digits[c & 0xF];
        }
    }
    return out;
}

std::string url_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // The count includes the '%' itself, so an escape needs three characters; "a%4"
            // decodes to "a".
            if (text.size() - i < 3) break;
            // For "%2F" this is 2 << 4 | 15, which is 47, the character '/'.
            out += static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2]));
            i += 2;
        } else {
            out += (c == '+' && plus_as_space) ? ' ' : c;
        }
    }
    return out;
}

std::string cgi_encode(const std::map<std::string, std::string>& values, int mode) {
    std::string out;
    for (const auto& [key, value] : values) {
        if (key.empty()) continue;
        // Tests the output, not the position, because skipped empty keys must not leave a leading
        // '&'.
        if (!out.empty()) out += '&';
        out += url_encode(key, mode, true);
        out += '=';
        out += url_encode(value, mode, true);
    }
    return out;
}

std::map<std::string, std::string> cgi_decode(std::string_view text, char pair_separator,
                                              char key_separator) {
    std::map<std::string, std::string> out;
    std::string key, value;
    bool in_value = false;
    for (char c : text) {
        if (c == pair_separator) {
            put_pair(out, key, value);
            key.clear();
            value.clear();
            in_value = false;
        } else if (in_value) {
            // Checked before the key separator, so later ones belong to the value: "a=b=c" gives
            // key "a" and value "b=c".
            value += c;
        } else if (c == key_separator) {
            in_value = true;
        } else {
            key += c;
        }
    }
    // The last pair has no separator after it to store it.
    put_pair(out, key, value);
    return out;
}

} // namespace tarq
