/*
 * Decodes base64 in place: a lookup table is built from the alphabet on each call, groups of four
 * symbols are read, and the one to three bytes each gives are written back at the front of the
 * same string. Padding is accepted only where it closes the text, and the string shrinks to the
 * bytes written once the groups have passed.
 */
#include "foundation/crypto/base64.h"

#include <array>
#include <cstdint>

#include "foundation/base/exception.h"

namespace xstd::base64 {

const char* const standard_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

namespace {

[[noreturn]] void raise_decode_error() {
    throw tarq::exception("/xstd/base64/decode:Decode error");
}

// Each symbol maps to its value plus one; 0 marks every other byte, padding included.
std::array<uint8_t, 256> symbol_table(std::string_view alphabet) {
    std::array<uint8_t, 256> table{};
    // Stops before the last symbol, so the padding keeps the value 0 and fails like a foreign byte
    // in the first two places of a group.
    for (std::size_t value = 0; value + 1 < alphabet_size; ++value)
        table[static_cast<uint8_t>(alphabet[value])] = static_cast<uint8_t>(value + 1);
    return table;
}

} // namespace

void decode(std::string& text, std::string_view alphabet) {
    if (alphabet.size() != alphabet_size) raise_decode_error();
    const auto table = symbol_table(alphabet);
    const char pad = alphabet[alphabet_size - 1];
    // Output never overtakes input: each group of four gives at most three bytes.
    std::size_t out = 0;
    // i is the index of a group's fourth symbol: with 7 characters it takes 3, then 7 ends the
    // loop and the last three are left out.
    for (std::size_t i = 3; i < text.size(); i += 4) {
        const bool last = i + 1 == text.size();
        const uint8_t a = table[static_cast<uint8_t>(text[i - 3])];
        const uint8_t b = table[static_cast<uint8_t>(text[i - 2])];
        if (a == 0 || b == 0) raise_decode_error();
        const uint8_t first = a - 1, second = b - 1;
        // Two padding symbols leave one byte: "TQ==" has the values 19 and 16, and 19 << 2 | 16 >>
        // 4 is 77, "M".
        if (text[i - 1] == pad) {
            if (text[i] != pad || !last) raise_decode_error();
            text[out++] = static_cast<char>(first << 2 | second >> 4);
            break;
        }
        const uint8_t c = table[static_cast<uint8_t>(text[i - 1])];
        if (c == 0) raise_decode_error();
        const uint8_t third = c - 1;
        // One padding symbol leaves two bytes: "TWE=" gives "Ma". For the second, 22 << 4 | 4 >> 2
        // is 353, which the cast cuts to 97.
        if (text[i] == pad) {
            if (!last) raise_decode_error();
            text[out++] = static_cast<char>(first << 2 | second >> 4);
            text[out++] = static_cast<char>(second << 4 | third >> 2);
            break;
        }
        const uint8_t d = table[static_cast<uint8_t>(text[i])];
        if (d == 0) raise_decode_error();
        text[out++] = static_cast<char>(first << 2 | second >> 4);
        text[out++] = static_cast<char>(second << 4 | third >> 2);
        text[out++] = static_cast<char>(third << 6 | (d - 1));
    }
    text.resize(out);
}

} // namespace xstd::base64
