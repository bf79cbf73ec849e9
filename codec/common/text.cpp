/*
 * Text is recoded one code point at a time for peers limited to Latin-1. Outgoing UTF-8 is
 * widened, then replaced and filtered before it becomes single bytes; incoming bytes are widened
 * and encoded as UTF-8 with no such filter.
 */
#include "codec/common/text.h"

#include "foundation/text/charset.h"
#include "foundation/text/format.h"

namespace vask {

namespace {

constexpr uint32_t latin1_last = 0xFF;

} // namespace

std::string to_hex_string(uint32_t value) {
    return tarq::format_uint_base(value, 16, 0, 0);
}

std::string to_latin1_printable(const std::vector<uint32_t>& code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (uint32_t c : code_points) {
        const bool kept = (c >= 1 && c <= 127) || (c >= 160 && c <= 255) || c == 133 || c == 154;
        if (kept) out.push_back(static_cast<char>(c & 0xFF));
    }
    return out;
}

std::string latin1_from_utf8(std::string_view text) {
    const std::wstring wide = tarq::utf8_to_wide(text);
    std::vector<uint32_t> points;
    points.reserve(wide.size());
    // The replacement has to come before the filter, which would drop these code points instead:
    // U+20AC becomes '?', while U+0081 passes here and is dropped afterwards.
    for (wchar_t c : wide)
        points.push_back(static_cast<uint32_t>(c) > latin1_last ? uint32_t{'?'}
                                                                : static_cast<uint32_t>(c));
    return to_latin1_printable(points);
}

std::string utf8_from_latin1(std::string_view text) {
    const std::wstring wide = tarq::decode_to_wide(tarq::encoding_iso8859_1, text);
    // Byte 0xE9 is U+00E9 here and leaves as C3 A9.
    const std::u32string points(wide.begin(), wide.end());
    std::string out;
    tarq::utf32_to_utf8(
        points,
        [](void* context, const char* bytes, std::size_t n) {
            static_cast<std::string*>(context)->append(bytes, n);
        },
        &out);
    return out;
}

} // namespace vask
