// Small text conversions of the codec.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vask {

// Lower-case hexadecimal digits, no prefix, no padding.
std::string to_hex_string(uint32_t value);

// One byte per code point that Latin-1 can show: 1..127, 160..255, and 133
// and 154; every other code point is dropped.
std::string to_latin1_printable(const std::vector<uint32_t>& code_points);

// Cut text for a peer without the Unicode clipboard, whose cut text is
// Latin-1 as RFB has it. To it: what Latin-1 cannot show becomes '?', and
// the unprintable controls are dropped as above.
std::string latin1_from_utf8(std::string_view text);
// From it: every byte is the code point of its value.
std::string utf8_from_latin1(std::string_view text);

} // namespace vask
