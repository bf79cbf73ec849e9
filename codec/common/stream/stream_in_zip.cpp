#include "codec/common/stream/stream_in_zip.h"

#include <algorithm>

#include "foundation/base/exception.h"

namespace vask {

namespace {

// Input is fed in pieces so that an inflated size beyond the limit is caught
// after at most one piece's worth of expansion.
constexpr std::size_t inflate_piece = 16384;
// Stored-block headers, the zlib header and the sync-flush marker.
constexpr uint64_t deflate_slack = 64;

} // namespace

uint32_t deflate_worst_case(std::size_t n) {
    const uint64_t bound = uint64_t{n} + (uint64_t{n} >> 10) + deflate_slack;
    return bound > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bound);
}

stream_in_zip::stream_in_zip(stream_in& source, tarq::refc_obj<stream_decompress>& holder,
                             std::size_t max_inflated)
    : source_(&source), max_inflated_(max_inflated) {
    if (!holder) holder = stream_decompress::create();
    decompressor_ = holder;
    pending_ = source.read_compact_u32();
    if (pending_ > deflate_worst_case(max_inflated))
        throw tarq::exception("compressed block too long");
    // An empty block is complete: it has nothing to wait for.
    inflated_once_ = pending_ == 0;
}

std::size_t stream_in_zip::check(std::size_t n, bool wait) {
    if (pending_) {
        source_->check(pending_, wait);
        const uint8_t* block = source_->position();
        for (std::size_t done = 0; done < pending_;) {
            const std::size_t piece = std::min<std::size_t>(inflate_piece, pending_ - done);
            decompressor_->push(block + done, piece);
            done += piece;
            decompressor_->take_output(inflated_);
            if (inflated_.size() > max_inflated_) throw tarq::exception("inflated block too long");
        }
        source_->skip(pending_, wait);
        pending_ = 0;
        decompressor_->flush();
        decompressor_->take_output(inflated_);
        if (inflated_.size() > max_inflated_) throw tarq::exception("inflated block too long");
        set_buffer(&inflated_);
        inflated_once_ = true;
    }
    const std::size_t readable = static_cast<std::size_t>(end_ - pos_);
    if (readable < n) {
        if (inflated_once_) throw tarq::exception("compressed block too short");
        throw incomplete{};
    }
    return readable;
}

} // namespace vask
