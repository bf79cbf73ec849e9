// Unsigned numbers from text, and lists of number ranges ("1,3-5") with an
// overlap test, used to compare protocol versions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarq {

// "0x..." as hexadecimal (a non-hex character adds the digit 0, wrapping at
// 64 bits); anything else as a decimal number read by a stream, 0 without one.
[[nodiscard]] uint64_t parse_uint(std::string_view text);

struct number_range {
    uint64_t low;
    uint64_t high; // low <= high

    bool operator==(const number_range&) const = default;
};

using number_parser = uint64_t (*)(std::string_view);

// Comma-separated items, each "n" or "a-b" (either order); the empty text
// reads as "1". The flag tells whether any range was made.
[[nodiscard]] std::pair<std::vector<number_range>, bool>
parse_ranges(std::string_view text, number_parser parse = parse_uint);
// True when a or b is "*" or some range of one overlaps some range of the other.
bool ranges_match(std::string_view a, std::string_view b);

} // namespace tarq
