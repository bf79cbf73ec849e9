/*
 * Writes each byte as its high four bits, then its low four, looked up in a digit table.
 */
#include "foundation/text/hex.h"

namespace xstd::hex {

std::string encode(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Made unsigned first, since a negative char would shift to a negative index.
        const auto b = static_cast<unsigned char>(c);
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0xF]);
    }
    return text;
}

} // namespace xstd::hex
