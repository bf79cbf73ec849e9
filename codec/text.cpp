/*
 * Turns a number into hex digits and code points into single bytes.
 */
#include "codec/text.h"

#include "foundation/text/format.h"

namespace vask {

std::string to_hex_string(uint32_t value) {
    return tarq::format_uint_base(value, 16, 0, 0);
}

std::string to_latin1_printable(const std::vector<uint32_t>& code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (uint32_t c : code_points) {
        // Zero is dropped, so the output holds no NUL; 133 becomes byte 0x85.
        const bool kept = (c >= 1 && c <= 127) || (c >= 160 && c <= 255) || c == 133 || c == 154;
        if (kept) out.push_back(static_cast<char>(c & 0xFF));
    }
    return out;
}

} // namespace vask
