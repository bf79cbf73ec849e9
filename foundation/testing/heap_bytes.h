// The bytes this process holds on its heap now, for tests that a peer cannot
// grow what is kept. Freed memory does not count, unlike the resident set;
// under AddressSanitizer or ThreadSanitizer their allocator's own count,
// as their malloc keeps no glibc arena statistics.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARQ_TEST_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARQ_TEST_SANITIZER_HEAP 1
#endif
#endif

#ifdef TARQ_TEST_SANITIZER_HEAP
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// GCC's runtimes export it without shipping the header.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif
#else
#include <malloc.h>
#endif

namespace tarq_test {

inline std::size_t heap_bytes() {
#ifdef TARQ_TEST_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    // Small blocks from the arenas plus the blocks malloc mapped on their own.
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

} // namespace tarq_test
