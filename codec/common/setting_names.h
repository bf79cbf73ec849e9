// The names of the settings values both sides carry as text: the capture
// method the sharing side reports and the viewer shows, and the decoder's
// keyboard modes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vask {

// The index of text in a table of setting names, or -1.
template <std::size_t N>
int32_t name_index(const char* const (&table)[N], const std::string& text) {
    for (std::size_t i = 0; i < N; ++i)
        if (text == table[i]) return static_cast<int32_t>(i);
    return -1;
}

template <std::size_t N> bool in_name_table(const char* const (&)[N], int32_t i) {
    return i >= 0 && static_cast<std::size_t>(i) < N;
}

// Capture methods 0 "auto" to 8 "magnification"; other values give "".
std::string capture_method_to_string(int32_t method);
// A number 0..8 as text, or a name; anything else gives 0.
int32_t capture_method_from_string(const std::string& text);

// "remote" 0, "local" 1, "auto" 2; anything else throws ":Error in '<name of the function>'".
int32_t keyboard_mode_from_string(const std::string& text);
std::string keyboard_mode_to_string(int32_t mode);

} // namespace vask
