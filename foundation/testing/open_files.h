// The open-file limit for tests that hold many connections at once.
#pragma once

#include <sys/resource.h>

#include <cstddef>

namespace tarq_test {

// The soft limit of open files after raising it to the hard one (Debian
// starts users at 1024); children started afterwards inherit it. 0 when it
// cannot be read.
inline std::size_t raised_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        const rlimit raised{limit.rlim_max, limit.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

} // namespace tarq_test
