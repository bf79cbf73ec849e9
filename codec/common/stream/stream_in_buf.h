// vask::stream_in_buf: the received bytes of one connection, read in place.
// Arrivals are appended to one block that grows by doubling; consumed bytes
// are reclaimed only by moving the unread rest to the front when that rest
// is no longer than what was consumed before it. So every received byte is
// copied a bounded number of times, however small the pieces are, where
// making the whole input contiguous on every arrival would cost the square
// of a message's size.
//
// A read that runs short throws vask::incomplete and remembers how many
// bytes the message needs at least; ready() stays false until that many are
// buffered, so a large rectangle is parsed again only once its bytes are all
// there, and the next arrival grows the block to hold all of them at once.
// The retry starts from the message's first byte: append() rewinds to the
// last commit and nothing else survives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/common/stream/stream_in.h"

class netbuf;

namespace vask {

class stream_in_buf final : public stream_in {
  public:
    stream_in_buf() = default;
    ~stream_in_buf() override;
    stream_in_buf(const stream_in_buf&) = delete;
    stream_in_buf& operator=(const stream_in_buf&) = delete;

    // Both leave the read position at the first uncommitted byte.
    void append(netbuf& data); // data is left empty
    void append(const void* bytes, std::size_t n);

    std::size_t check(std::size_t n, bool wait = true) override;
    // Drops the bytes read since the last commit; true while unread bytes remain.
    bool commit() override;

    // Unread bytes at the read position.
    std::size_t avail() const { return pos_ ? static_cast<std::size_t>(end() - pos_) : 0; }
    // Bytes not yet committed.
    std::size_t buffered() const { return fill_ - start_; }
    // False while fewer bytes are buffered than the last short read needed.
    bool ready() const { return buffered() >= wanted_; }
    void clear();

    // Bytes moved inside the buffer by growing and compacting it.
    uint64_t bytes_moved() const { return moved_; }

  private:
    const uint8_t* end() const { return block_.get() + fill_; }
    void make_room(std::size_t n);

    std::unique_ptr<uint8_t[]> block_;
    std::size_t capacity_ = 0;
    std::size_t start_ = 0; // first uncommitted byte
    std::size_t fill_ = 0;  // one past the last received byte
    std::size_t wanted_ = 0;
    uint64_t moved_ = 0;
};

} // namespace vask
