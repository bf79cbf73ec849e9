// Test helpers for starts that must fail: a log filter that echoes lines to
// standard error (for death-test matching) and the bytes mapped so far (to
// set RLIMIT_AS just above them).
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace tarq_test {

inline int32_t log_to_stderr(const char* text, std::size_t n) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(n), text);
    return 0;
}

inline std::size_t mapped_bytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (f) {
        if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

} // namespace tarq_test
