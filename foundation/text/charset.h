// Conversions between UTF-8 (the form of every std::string), UTF-16, UTF-32,
// wide strings (32-bit wchar_t) and the CP437 and ISO 8859-1 code pages.
// Unicode conversions are lenient: ill-formed input is repaired, never refused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarq {

// Encoding codes of decode_to_wide.
enum encoding_code : int {
    encoding_cp437 = 0,
    encoding_iso8859_1 = 1,
    encoding_utf8 = 2,
    encoding_utf16le = 3,
    encoding_utf16be = 4,
    encoding_utf16le_alt = 5,
    encoding_utf32le = 6,
    encoding_utf32be = 7,
    encoding_utf32le_alt = 8,
};

// Bytes in the encoding of `code`; another code fails naming "iconv_cp".
std::wstring decode_to_wide(int code, std::string_view bytes);

// An ill-formed UTF-8 sequence costs one byte, which is dropped; a well-formed
// beginning cut off by the end of the input is dropped.
std::wstring utf8_to_wide(std::string_view bytes);
// Unpaired surrogates pass through as their own values; a high surrogate as the
// very last unit is dropped. Left-over bytes at the end are ignored.
std::wstring utf16_to_wide(std::string_view bytes, bool little_endian);
// Unit by unit, without any check.
std::wstring utf32_to_wide(std::string_view bytes, bool little_endian);
// UTF-16 bytes in the byte order asked for; code points above U+FFFF as pairs.
std::string utf8_to_utf16(std::string_view s, bool little_endian);
std::string utf8_to_utf16le(std::string_view s);

// Code points above U+10FFFF become U+FFFD; surrogates keep their three-byte form.
using utf8_append_fn = void (*)(void* context, const char* bytes, std::size_t n);
void utf32_to_utf8(std::u32string_view code_points, utf8_append_fn append, void* context);

// "CP437" for code 0, "ISO8859-1" for code 1; another code fails naming "iconv_cp".
const char* iconv_codepage(int code);
// Through iconv to "wchar_t": an invalid byte is skipped, an incomplete tail dropped.
std::wstring iconv_to_wide(std::string_view bytes, const char* code_page);

} // namespace tarq
