// Checked arithmetic for lengths, counts and offsets that come from outside:
// every such value passes through these before it sizes an allocation or
// indexes memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

namespace tarq::checked {

// True when n bytes can be taken from `available`.
[[nodiscard]] constexpr bool fits(uint64_t n, uint64_t available) {
    return n <= available;
}

// a + b when it does not exceed `limit`, else false.
[[nodiscard]] constexpr bool add(uint64_t a, uint64_t b, uint64_t limit, uint64_t& out) {
    if (a > limit || b > limit - a) return false;
    out = a + b;
    return true;
}

// A byte count for a buffer that holds less than 2 GiB; larger requests are
// refused as an allocation failure, like any other request memory cannot meet.
[[nodiscard]] inline int32_t buffer_count(std::size_t n) {
    if (n > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) throw std::bad_alloc();
    return static_cast<int32_t>(n);
}

} // namespace tarq::checked
