/*
 * Integers, byte runs and compact numbers are stored at pos_ after a call to the virtual check(),
 * which makes room there and may move pos_. The memory stream's check() only measures what is left
 * of its block, while the netbuf stream's can swap in a new reservation at the buffer's end.
 * Neither is told how much was stored: account() works it out from how far pos_ has moved since
 * mark_. The netbuf therefore holds unwritten room until flush() or take_buffer() trims it.
 */
#include "codec/common/stream/stream_out.h"

#include <algorithm>
#include <cstring>

#include "foundation/base/exception.h"

namespace vask {

namespace {

// Larger writes go in pieces, so no single reservation approaches 2 GiB.
constexpr std::size_t max_write_request = std::size_t{64} << 20;

} // namespace

void stream_out::write_u8(uint8_t v) {
    check(1);
    *pos_++ = v;
    written_ += 1;
}

void stream_out::write_u16(uint16_t v) {
    check(2);
    pos_[0] = static_cast<uint8_t>(v >> 8);
    pos_[1] = static_cast<uint8_t>(v);
    pos_ += 2;
    written_ += 2;
}

void stream_out::write_u32(uint32_t v) {
    check(4);
    pos_[0] = static_cast<uint8_t>(v >> 24);
    pos_[1] = static_cast<uint8_t>(v >> 16);
    pos_[2] = static_cast<uint8_t>(v >> 8);
    pos_[3] = static_cast<uint8_t>(v);
    pos_ += 4;
    written_ += 4;
}

void stream_out::write_bytes(const void* data, std::size_t n) {
    auto* in = static_cast<const uint8_t*>(data);
    while (n > 0) {
        // check() may grant more than it was asked for, and the grant is used up to n, so the 64
        // MiB cap bounds the request and not the copy.
        const std::size_t chunk = std::min(n, check(std::min(n, max_write_request)));
        std::memcpy(pos_, in, chunk);
        pos_ += chunk;
        in += chunk;
        n -= chunk;
        written_ += chunk;
    }
}

void stream_out::pad(std::size_t n) {
    while (n > 0) {
        const std::size_t chunk = std::min(n, check(std::min(n, max_write_request)));
        std::memset(pos_, 0, chunk);
        pos_ += chunk;
        n -= chunk;
        written_ += chunk;
    }
}

void stream_out::write_netbuf(const netbuf& source) {
    for (netbuf::iterator it(source); it.valid(); it.next()) {
        uint8_t* piece = nullptr;
        uint32_t length = 0;
        it.get(&piece, &length);
        write_bytes(piece, length);
    }
}

std::size_t encode_compact_u32(uint32_t v, uint8_t (&out)[5]) {
    if (v <= 0x7F) {
        out[0] = static_cast<uint8_t>(v);
        return 1;
    }
    // 300 is 0x12C and becomes 0x81 0x2C: the top bits 10 announce two bytes and leave 6 + 8 = 14
    // bits for the value, hence the limit 0x3FFF.
    if (v <= 0x3FFF) {
        out[0] = static_cast<uint8_t>(0x80 | (v >> 8));
        out[1] = static_cast<uint8_t>(v);
        return 2;
    }
    if (v <= 0x1FFFFF) {
        out[0] = static_cast<uint8_t>(0xC0 | (v >> 16));
        out[1] = static_cast<uint8_t>(v >> 8);
        out[2] = static_cast<uint8_t>(v);
        return 3;
    }
    // The first byte is a bare marker here and the value takes four whole bytes: 0x200000 becomes
    // E0 00 20 00 00.
    out[0] = 0xE0;
    out[1] = static_cast<uint8_t>(v >> 24);
    out[2] = static_cast<uint8_t>(v >> 16);
    out[3] = static_cast<uint8_t>(v >> 8);
    out[4] = static_cast<uint8_t>(v);
    return 5;
}

void stream_out::write_compact_u32(uint32_t v) {
    if (!compact_) {
        write_u32(v);
        return;
    }
    uint8_t bytes[5];
    const std::size_t n = encode_compact_u32(v, bytes);
    check(n);
    std::memcpy(pos_, bytes, n);
    pos_ += n;
    written_ += n;
}

void stream_out::write_compact_u16(uint32_t v) {
    if (compact_)
        write_compact_u32(v & 0xFFFF);
    else
        write_u16(static_cast<uint16_t>(v));
}

void stream_out::write_compact_s16(int32_t v) {
    if (!compact_) {
        write_u16(static_cast<uint16_t>(v));
        return;
    }
    // 64-bit arithmetic keeps the doubling of the lowest int32_t from overflowing. 5 maps to 10
    // and -5 to 11, so the lowest bit carries the sign.
    const int64_t mapped = v >= 0 ? int64_t{2} * v : 1 - int64_t{2} * v;
    write_compact_u32(static_cast<uint32_t>(mapped & 0xFFFF));
}

stream_out_mem::stream_out_mem(void* block, std::size_t n) {
    start_ = mark_ = pos_ = static_cast<uint8_t*>(block);
    room_ = n;
}

void stream_out_mem::account() {
    room_ -= static_cast<uint64_t>(pos_ - mark_);
    mark_ = pos_;
}

std::size_t stream_out_mem::check(std::size_t n) {
    account();
    // No position moves before the throw, so a smaller write that fits still succeeds afterwards.
    if (n > room_) throw tarq::exception("stream_out_mem: no room");
    return static_cast<std::size_t>(room_);
}

void stream_out_mem::flush() {
    account();
}

std::size_t stream_out_nb::check(std::size_t n) {
    account();
    if (n <= room_) return static_cast<std::size_t>(room_);
    // The unused tail goes back first, or a gap of unwritten bytes would stay between the old data
    // and the new reservation.
    if (room_) buffer_.drop_back(static_cast<std::size_t>(room_));
    // Whole units, always more than n: one byte short of a unit already takes two.
    if (n > SIZE_MAX - 2 * reserve_unit) throw std::bad_alloc();
    // A request for 4 bytes gives 131,077 / 131,072 = 1 unit; one for 131,072 gives 262,145 /
    // 131,072 = 2.
    const std::size_t size = (n + reserve_unit + 1) / reserve_unit * reserve_unit;
    pos_ = mark_ = buffer_.reserve_back(size);
    room_ = size;
    return size;
}

void stream_out_nb::flush() {
    account();
    if (room_) buffer_.drop_back(static_cast<std::size_t>(room_));
    // With no room on record the next write has to reserve afresh. written_ is left alone and goes
    // on counting across flushes.
    pos_ = mark_ = nullptr;
    room_ = 0;
}

netbuf stream_out_nb::take_buffer() {
    // Must precede the swap: otherwise the unwritten tail would be handed over too, and pos_ would
    // still point into a buffer the stream has given away.
    flush();
    netbuf out;
    out.swap(buffer_);
    return out;
}

} // namespace vask
