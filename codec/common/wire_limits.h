// Bounds on lengths and counts that the peer sends. Every such value passes
// require_length before it sizes an allocation or a copy; a value above its
// bound is a protocol error.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vask {

// Both ends cut the clipboard text they send at 1,047,552 bytes (0xFFC00: a
// megabyte less a kilobyte) before converting it.
inline constexpr std::size_t max_sent_cut_text_bytes = 1047552;
// What is accepted leaves room for peers that cut later or not at all.
inline constexpr std::size_t max_cut_text_bytes = std::size_t{4} << 20;
// Any other String of the protocol (the desktop name).
inline constexpr std::size_t max_string_bytes = std::size_t{1} << 20;

// A framebuffer side; 65535 is left out so that a right or bottom edge still
// fits the u16 fields.
inline constexpr uint32_t max_framebuffer_side = 65534;
// A framebuffer, or a captured frame, of more pixels is refused: 2^27 32-bit
// pixels are 512 MiB, and the sides alone would allow 16 GiB.
inline constexpr uint64_t max_framebuffer_pixels = uint64_t{1} << 27;
// The u16 counts of the protocol: rectangles of an update, encodings of a
// list, entries of a BackBuffer rectangle.
inline constexpr uint32_t max_rects_per_update = 0xFFFF;
inline constexpr uint32_t max_encodings = 0xFFFF;
inline constexpr uint32_t max_back_buffer_items = 0xFFFF;

// Whether a framebuffer of w x h pixels may be allocated (an empty one is the
// caller's to judge).
inline bool framebuffer_size_allowed(uint64_t w, uint64_t h) {
    return w <= max_framebuffer_side && h <= max_framebuffer_side &&
           w * h <= max_framebuffer_pixels;
}

// Throws tarq::exception(error_text) when n is above cap.
void require_length(uint64_t n, uint64_t cap, const char* error_text);

} // namespace vask
