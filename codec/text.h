// Small text conversions of the codec.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vask {

// Lower-case hexadecimal digits, no prefix, no padding.
std::string to_hex_string(uint32_t value);

// One byte per code point that Latin-1 can show: 1..127, 160..255, and 133
// and 154; every other code point is dropped.
std::string to_latin1_printable(const std::vector<uint32_t>& code_points);

} // namespace vask
