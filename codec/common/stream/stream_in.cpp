/*
 * Reads big-endian integers, raw bytes and compact numbers from a memory block or the front of a
 * netbuf. The readers call check before touching bytes at pos_ and then move pos_ themselves. With
 * a netbuf, reading leaves the source as it is until commit removes what was read, so a message
 * that ends in incomplete can be parsed again after set_buffer.
 */
#include "codec/common/stream/stream_in.h"

#include <algorithm>
#include <cstring>

#include "foundation/io/netbuf.h"

namespace vask {

uint8_t stream_in::read_u8() {
    check(1);
    return *pos_++;
}

uint16_t stream_in::read_u16() {
    check(2);
    const uint16_t v = static_cast<uint16_t>((pos_[0] << 8) | pos_[1]);
    pos_ += 2;
    return v;
}

uint32_t stream_in::read_u32() {
    check(4);
    const uint32_t v = (uint32_t{pos_[0]} << 24) | (uint32_t{pos_[1]} << 16) |
                       (uint32_t{pos_[2]} << 8) | uint32_t{pos_[3]};
    pos_ += 4;
    return v;
}

void stream_in::read_bytes(void* destination, std::size_t n, bool wait) {
    auto* out = static_cast<uint8_t*>(destination);
    while (n > 0) {
        // A single check need not offer all n bytes, so the copy goes chunk by chunk. If bytes run
        // out midway, the destination is partly filled and pos_ has moved when incomplete is
        // thrown.
        const std::size_t chunk = std::min(n, check(1, wait));
        std::memcpy(out, pos_, chunk);
        pos_ += chunk;
        out += chunk;
        n -= chunk;
    }
}

void stream_in::skip(int64_t n, bool wait) {
    while (n > 0) {
        const std::size_t chunk = std::min(static_cast<std::size_t>(n), check(1, wait));
        pos_ += chunk;
        n -= static_cast<int64_t>(chunk);
    }
}

uint32_t stream_in::read_compact_u32() {
    if (!compact_) return read_u32();
    const uint8_t b0 = read_u8();
    // The leading bits of the first byte give the length: below 0x80 it is the value itself, 10
    // means one more byte and 110 two more. For example, 0x81 0x05 gives (1 << 8) | 5 = 261.
    if (b0 < 0x80) return b0;
    if ((b0 & 0xC0) == 0x80) {
        check(1);
        return (uint32_t{b0 & 0x3Fu} << 8) | *pos_++;
    }
    if ((b0 & 0xE0) == 0xC0) {
        check(2);
        const uint32_t v = (uint32_t{b0 & 0x1Fu} << 16) | (uint32_t{pos_[0]} << 8) | pos_[1];
        pos_ += 2;
        return v;
    }
    // 0xE0 and above: four bytes follow, whatever the low five bits say.
    return read_u32();
}

uint32_t stream_in::read_compact_u16() {
    // The compact form is not cut to 16 bits, so callers can get any 32-bit value here.
    return compact_ ? read_compact_u32() : read_u16();
}

int32_t stream_in::read_compact_s16() {
    return decode_compact_s16(compact_, read_compact_u16());
}

int32_t decode_compact_s16(bool compact, uint32_t u) {
    if (!compact) return static_cast<int16_t>(u & 0xFFFF);
    const int32_t half = static_cast<int32_t>(u >> 1);
    return (u & 1) ? -half : half;
}

stream_in_mem::stream_in_mem(const void* data, std::size_t n) {
    set_block(static_cast<const uint8_t*>(data), n);
}

void stream_in_mem::set_block(const uint8_t* data, std::size_t n) {
    if (!data || n == 0) {
        pos_ = end_ = nullptr;
        length_ = 0;
        return;
    }
    pos_ = data;
    end_ = data + n;
    length_ = static_cast<int64_t>(n);
}

std::size_t stream_in_mem::check(std::size_t n, bool) {
    const std::size_t readable = static_cast<std::size_t>(end_ - pos_);
    if (readable < n) throw incomplete{};
    return readable;
}

void stream_in_nb::set_buffer(netbuf* source) {
    source_ = source;
    uint8_t* data = nullptr;
    uint32_t n = 0;
    if (source && !source->empty()) source->linearize(&data, &n);
    set_block(data, n);
}

bool stream_in_nb::commit() {
    if (!pos_) return false;
    // Uncommitted minus unread bytes is what was read since the last commit: 100 uncommitted with
    // 70 unread consumes 30. Lowering length_ keeps the next commit from consuming them again.
    const int64_t consumed = length_ - (end_ - pos_);
    if (consumed != 0) {
        length_ -= consumed;
        source_->consume_front(static_cast<std::size_t>(consumed));
    }
    return length_ != 0;
}

} // namespace vask
