// vask::stream_in_zip: reads one compressed block of a rectangle (a compact
// length, then that many bytes of the connection's deflate stream) and
// serves its inflated bytes. The whole block must be in the source before
// anything is inflated, so a short source throws vask::incomplete with only
// the length read and nothing fed to the decompressor. The inflated bytes are
// read where the decompressor put them, in a buffer the caller may keep from
// rectangle to rectangle so that they are not faulted in again each time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/common/stream/mem_buf.h"
#include "codec/common/stream/stream_in.h"
#include "codec/common/stream/zlib_stream.h"

namespace vask {

class stream_in_zip : public stream_in_mem {
  public:
    // max_inflated: the most bytes the rectangle's data can take. A block
    // longer than deflate can make of that many bytes, or one that inflates
    // to more, is a protocol error. Creates the connection's decompressor
    // when the holder is empty and stores it there. Without `kept` the bytes
    // go to a buffer of this zip's own.
    stream_in_zip(stream_in& source, tarq::refc_obj<stream_decompress>& holder,
                  std::size_t max_inflated, mem_buf* kept = nullptr);
    ~stream_in_zip() override = default;

    // Once the block is inflated, running short is a protocol error rather
    // than vask::incomplete: a retry would feed the same compressed bytes to
    // the shared inflate stream a second time.
    std::size_t check(std::size_t n, bool wait = true) override;

    uint32_t pending_length() const { return pending_; }

  private:
    tarq::refc_obj<stream_decompress> decompressor_;
    mem_buf own_;
    mem_buf* inflated_;
    stream_in* source_;
    uint32_t pending_ = 0;
    std::size_t max_inflated_;
    bool inflated_once_ = false;
};

// The longest deflate output (sync-flushed, stored blocks at worst) for n
// bytes of input, saturating at 32 bits.
uint32_t deflate_worst_case(std::size_t n);

} // namespace vask
