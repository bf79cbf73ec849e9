// The connection's decompressor: ISA-L inflates the raw deflate data (the same
// bytes as zlib's inflate, at about twice its speed) behind the zlib header,
// which is read here. The stream never ends, so its Adler-32 is never checked.
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "codec/common/stream/mem_buf.h"
#include "codec/common/stream/zlib_stream.h"
#include "foundation/base/exception.h"
#include "foundation/io/zlib_header.h"

namespace vask {

namespace {

// The first block's room when the buffer is new: its input times this, as
// tile data deflates by about that much.
constexpr std::size_t first_room_factor = 4;
constexpr std::size_t least_room = std::size_t{64} << 10;
constexpr std::size_t max_call_bytes = std::numeric_limits<uint32_t>::max();

class stream_decompress_isal final : public stream_decompress {
  public:
    stream_decompress_isal() {
        isal_inflate_init(&z_);
        z_.crc_flag = ISAL_DEFLATE;
        z_.hist_bits = 0; // the largest window, as any zlib header allows
    }

    std::size_t inflate_block(const uint8_t* in, std::size_t n, std::size_t max_out,
                              mem_buf& out) override {
        if (failed_) throw tarq::exception::error_in("stream_");
        take_header(in, n);
        // One byte beyond the limit proves an overrun, and lets the sync-flush
        // marker be read when the output is exactly max_out bytes.
        const std::size_t limit = max_out + 1;
        if (out.size() == 0)
            out.resize(std::min(limit, std::max(least_room, n * first_room_factor)));
        std::size_t produced = 0;
        for (;;) {
            const std::size_t room = std::min(out.size(), limit) - produced;
            if (room == 0) {
                if (out.size() >= limit) fail_overrun();
                grow(out, std::min(limit, out.size() * 2), produced);
                continue;
            }
            z_.next_in = const_cast<uint8_t*>(in);
            z_.avail_in = static_cast<uint32_t>(std::min(n, max_call_bytes));
            z_.next_out = out.data() + produced;
            z_.avail_out = static_cast<uint32_t>(std::min(room, max_call_bytes));
            const uint32_t given_in = z_.avail_in, given_out = z_.avail_out;
            const int rc = isal_inflate(&z_);
            in += given_in - z_.avail_in;
            n -= given_in - z_.avail_in;
            produced += given_out - z_.avail_out;
            // The peer never ends its stream; an end is as bad as broken data.
            if (rc < 0 || rc == ISAL_NEED_DICT || z_.block_state == ISAL_BLOCK_FINISH) {
                failed_ = true;
                throw tarq::exception::error_in("stream_");
            }
            if (produced > max_out) fail_overrun();
            // Room left over: ISA-L took all it was given and holds nothing back.
            if (z_.avail_out != 0 && n == 0) break;
            // Input left, room left and nothing taken: the data cannot go on.
            if (z_.avail_out != 0 && z_.avail_in == given_in) {
                failed_ = true;
                throw tarq::exception::error_in("stream_");
            }
        }
        z_.next_in = nullptr;
        z_.avail_in = 0;
        return produced;
    }

  private:
    // The stream's first bytes are its zlib header, in whatever blocks they come.
    void take_header(const uint8_t*& in, std::size_t& n) {
        while (header_seen_ < tarq::zlib_header_bytes && n > 0) {
            header_[header_seen_++] = *in++;
            --n;
            if (header_seen_ == tarq::zlib_header_bytes && !tarq::valid_zlib_header(header_)) {
                failed_ = true;
                throw tarq::exception::error_in("stream_");
            }
        }
    }

    // Only the bytes of this block move; what the buffer held before is spent.
    static void grow(mem_buf& out, std::size_t capacity, std::size_t keep) {
        mem_buf bigger;
        bigger.resize(capacity);
        std::memcpy(bigger.data(), out.data(), keep);
        out.swap(bigger);
    }

    [[noreturn]] void fail_overrun() {
        // The rest of the block is not read, so the stream cannot go on.
        failed_ = true;
        throw tarq::exception("inflated block too long");
    }

    inflate_state z_;
    uint8_t header_[tarq::zlib_header_bytes] = {};
    std::size_t header_seen_ = 0;
    bool failed_ = false;
};

} // namespace

tarq::refc_obj<stream_decompress> stream_decompress::create() {
    return tarq::refc_obj<stream_decompress>(new stream_decompress_isal);
}

} // namespace vask
