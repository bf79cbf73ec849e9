// Lower-case hexadecimal text of bytes.
#pragma once

#include <string>
#include <string_view>

namespace xstd::hex {

// Two digits per byte, no separators.
std::string encode(std::string_view bytes);

} // namespace xstd::hex
