// The two bytes that open a zlib stream, checked as zlib's inflate checks
// them, for inflaters that read the header themselves and inflate the raw
// deflate data behind it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarq {

inline constexpr std::size_t zlib_header_bytes = 2;

// Deflate, a window of at most 32 KiB, the check bits right and no preset
// dictionary (which none of our streams has).
[[nodiscard]] constexpr bool valid_zlib_header(const uint8_t* h) {
    constexpr uint8_t deflate_method = 8;
    constexpr uint8_t largest_window_info = 7; // a 32 KiB window
    constexpr uint8_t preset_dictionary_flag = 0x20;
    return (h[0] & 0x0f) == deflate_method && (h[0] >> 4) <= largest_window_info &&
           ((h[0] << 8) | h[1]) % 31 == 0 && (h[1] & preset_dictionary_flag) == 0;
}

} // namespace tarq
