// keysym_to_ucs: the Unicode code point an X11 keysym types, for the X11
// keyboard proxy's Unicode keys.
#pragma once

#include <cstdint>

namespace vask_impl {

inline constexpr uint32_t no_ucs = 0xFFFFFFFF;

// Latin-1 keysyms are their own code points, 0x01xxxxxx keysyms carry theirs
// in the low 24 bits, the legacy sets go through the keysym table of the
// keyboard injector; no_ucs otherwise.
uint32_t keysym_to_ucs(uint32_t keysym);

} // namespace vask_impl
