// Internal to xstd::sha256: the block transform on the CPU's SHA extensions,
// when it has them. The portable transform is mbed TLS's own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xstd::sha256_blocks {

// Whether sha256 hands whole blocks to the SHA extensions: the CPU has them
// (SHA, SSSE3, SSE4.1) and they were not switched off.
bool accelerated();

// Tests switch the accelerated path off to check the portable one; the
// result is whether the accelerated path is in use afterwards.
bool allow_accelerated(bool allow);

// state is the eight working words a..h; data holds `blocks` 64-byte blocks.
// Only valid while accelerated() is true.
void process(uint32_t state[8], const uint8_t* data, std::size_t blocks);

} // namespace xstd::sha256_blocks
