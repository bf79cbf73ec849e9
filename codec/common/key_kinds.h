// What the key of a KeyEvent names: the wire's kind field, shared by the
// decoder that sends it, the encoder that reads it and the drivers that type it.
#pragma once

#include <cstdint>

namespace vask {

inline constexpr uint16_t key_kind_keysym = 0;  // an X11 keysym; `down` tells press or release
inline constexpr uint16_t key_kind_unicode = 1; // a code point, typed once whatever `down` says

} // namespace vask
