#include "codec/common/stream/stream_in_buf.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/io/netbuf.h"

namespace vask {

namespace {

// The first block; ordinary messages never need more.
constexpr std::size_t first_block = std::size_t{64} << 10;
// A larger block is given back once all of it is consumed, so that one big
// rectangle does not hold its memory for the rest of the connection.
constexpr std::size_t kept_block = std::size_t{1} << 20;
// The most a short message's announced size reserves beyond what arrived.
constexpr std::size_t max_reserve_ahead = std::size_t{64} << 20;

} // namespace

stream_in_buf::~stream_in_buf() = default;

void stream_in_buf::append(netbuf& data) {
    make_room(data.size());
    for (netbuf::iterator it(data); it.valid(); it.next()) {
        uint8_t* piece = nullptr;
        uint32_t n = 0;
        it.get(&piece, &n);
        if (n == 0) continue;
        std::memcpy(block_.get() + fill_, piece, n);
        fill_ += n;
    }
    data.clear();
    pos_ = block_ ? block_.get() + start_ : nullptr;
}

void stream_in_buf::append(const void* bytes, std::size_t n) {
    make_room(n);
    if (n != 0) std::memcpy(block_.get() + fill_, bytes, n);
    fill_ += n;
    pos_ = block_ ? block_.get() + start_ : nullptr;
}

void stream_in_buf::make_room(std::size_t n) {
    if (capacity_ - fill_ >= n) return;
    const std::size_t live = fill_ - start_;
    if (n > SIZE_MAX / 4 - live) throw std::bad_alloc();
    if (live + n <= capacity_ && live <= start_) {
        // What moves is no more than what was consumed since the last move,
        // so compacting costs at most one copy per received byte.
        std::memmove(block_.get(), block_.get() + start_, live);
    } else {
        std::size_t grown = std::max(first_block, capacity_ * 2);
        // A message that announced its size gets a block for all of it at
        // once (up to a bound, as the size is the peer's word), so its bytes
        // are neither moved nor faulted in again while the rest arrives.
        if (wanted_ > grown) grown = std::min(wanted_, live + n + max_reserve_ahead);
        while (grown < live + n)
            grown *= 2;
        std::unique_ptr<uint8_t[]> block(new uint8_t[grown]);
        if (live != 0) std::memcpy(block.get(), block_.get() + start_, live);
        block_ = std::move(block);
        capacity_ = grown;
    }
    moved_ += live;
    start_ = 0;
    fill_ = live;
}

std::size_t stream_in_buf::check(std::size_t n, bool) {
    const std::size_t readable = avail();
    if (readable < n) {
        const std::size_t read =
            pos_ ? static_cast<std::size_t>(pos_ - (block_.get() + start_)) : 0;
        wanted_ = read + n;
        throw incomplete{};
    }
    return readable;
}

bool stream_in_buf::commit() {
    if (!pos_) return false;
    const std::size_t read = static_cast<std::size_t>(pos_ - (block_.get() + start_));
    if (read != 0) {
        start_ += read;
        wanted_ = 0;
    }
    if (start_ != fill_) return true;
    clear();
    return false;
}

void stream_in_buf::clear() {
    start_ = fill_ = wanted_ = 0;
    if (capacity_ > kept_block) {
        block_.reset();
        capacity_ = 0;
    }
    pos_ = block_.get();
}

} // namespace vask
