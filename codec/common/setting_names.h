// The names of the settings values both sides carry as text: the capture
// method the sharing side reports and the viewer shows, and the decoder's
// keyboard modes.
#pragma once

#include <cstdint>
#include <string>

namespace vask {

// Capture methods 0 "auto" to 8 "magnification"; other values give "".
std::string capture_method_to_string(int32_t method);
// A number 0..8 as text, or a name; anything else gives 0.
int32_t capture_method_from_string(const std::string& text);

// "remote" 0, "local" 1, "auto" 2; anything else throws ":Error in '<name of the function>'".
int32_t keyboard_mode_from_string(const std::string& text);
std::string keyboard_mode_to_string(int32_t mode);

} // namespace vask
