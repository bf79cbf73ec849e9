#include "ft_engine/flow/crc32.h"

#include <array>

#include "foundation/io/netbuf.h"

namespace ft_impl {

namespace {

constexpr uint32_t reflected_polynomial = 0xEDB88320u;

constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1) ? reflected_polynomial ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> crc_table = make_table();

// On the inverted register, so that blocks chain.
uint32_t process(uint32_t reg, const uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        reg = crc_table[(reg ^ p[i]) & 0xFF] ^ (reg >> 8);
    return reg;
}

} // namespace

uint32_t crc32_update(uint32_t crc, const void* data, std::size_t n) {
    return ~process(~crc, static_cast<const uint8_t*>(data), n);
}

uint32_t crc32_update(uint32_t crc, const netbuf& data) {
    uint32_t reg = ~crc;
    for (netbuf::iterator it(data); it.valid(); it.next()) {
        uint8_t* chunk = nullptr;
        uint32_t length = 0;
        it.get(&chunk, &length);
        reg = process(reg, chunk, length);
    }
    return ~reg;
}

} // namespace ft_impl
