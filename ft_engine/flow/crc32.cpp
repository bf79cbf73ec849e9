#include "ft_engine/flow/crc32.h"

#include <isa-l/crc.h>

#include "foundation/io/netbuf.h"

namespace ft_impl {

// ISA-L's gzip CRC is this very CRC-32 (same polynomial, reflection, initial
// and final inversion, so it continues a finished value as zlib's crc32 does)
// and folds 64 bytes per step with carry-less multiplies: some four times
// zlib's speed, which every data packet pays on both sides.
uint32_t crc32_update(uint32_t crc, const void* data, std::size_t n) {
    if (n == 0) return crc;
    return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), n);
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
