/*
 * Fills buffers from the kernel's random source, repeating short reads until every byte is there
 * or an exception is thrown.
 */
#include "ft_engine/engine_random.h"

#include <sys/random.h>

#include <cerrno>

#include "foundation/base/exception.h"

namespace ft_engine {

void fill_random(void* out, std::size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        const ssize_t got = ::getrandom(p, n, 0);
        if (got < 0) {
            // A signal interrupted the call before it wrote anything: ask again.
            if (errno == EINTR) continue;
            throw tarq::exception::error_from_errno("getrandom", "fill_random");
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
}

uint64_t random_u64() {
    uint64_t v = 0;
    fill_random(&v, sizeof v);
    return v;
}

} // namespace ft_engine
