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

// Throws tarq::exception(error_text) when n is above cap.
void require_length(uint64_t n, uint64_t cap, const char* error_text);

} // namespace vask
