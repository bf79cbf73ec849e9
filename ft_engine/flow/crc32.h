// The running CRC-32 (ISO 3309 / ITU-T V.42) that guards compressed data
// packets. The stored value is always finished, so updating block by block
// gives the CRC of the concatenation; a new file starts from 0.
#pragma once

#include <cstddef>
#include <cstdint>

class netbuf;

namespace ft_impl {

uint32_t crc32_update(uint32_t crc, const netbuf& data);
uint32_t crc32_update(uint32_t crc, const void* data, std::size_t n);

} // namespace ft_impl
