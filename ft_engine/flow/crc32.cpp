#include "ft_engine/flow/crc32.h"

#include <zlib.h>

#include "foundation/io/netbuf.h"

namespace ft_impl {

// zlib's CRC is this very CRC-32 (same polynomial, reflection and final
// inversion) and works on several bytes per step, far ahead of one table
// lookup per byte.
uint32_t crc32_update(uint32_t crc, const void* data, std::size_t n) {
    if (n == 0) return crc;
    return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), n));
}

uint32_t crc32_update(uint32_t crc, const netbuf& data) {
    for (netbuf::iterator it(data); it.valid(); it.next()) {
        uint8_t* chunk = nullptr;
        uint32_t length = 0;
        it.get(&chunk, &length);
        crc = crc32_update(crc, chunk, length);
    }
    return crc;
}

} // namespace ft_impl
