/*
 * Presents one length-prefixed compressed block as a readable memory stream. The constructor reads
 * only the length; the first check needs the whole block in the source, inflates it in one go and
 * skips it, and later reads run over the inflated bytes.
 */
#include "codec/common/stream/stream_in_zip.h"

#include <algorithm>

#include "foundation/base/exception.h"

namespace vask {

namespace {

// Stored-block headers, the zlib header and the sync-flush marker.
constexpr uint64_t deflate_slack = 64;

} // namespace

uint32_t deflate_worst_case(std::size_t n) {
    const uint64_t bound = uint64_t{n} + (uint64_t{n} >> 10) + deflate_slack;
    return bound > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bound);
}

stream_in_zip::stream_in_zip(stream_in& source, tarq::refc_obj<stream_decompress>& holder,
                             std::size_t max_inflated, mem_buf* kept)
    : inflated_(kept ? kept : &own_), source_(&source), max_inflated_(max_inflated) {
    if (!holder) holder = stream_decompress::create();
    decompressor_ = holder;
    pending_ = source.read_compact_u32();
    // Refuses an oversized announced length before waiting for its bytes: a limit of 4096 allows
    // 4096 + 4 + 64 = 4164.
    if (pending_ > deflate_worst_case(max_inflated))
        throw tarq::exception("compressed block too long");
    // An empty block is complete: it has nothing to wait for.
    inflated_once_ = pending_ == 0;
}

std::size_t stream_in_zip::check(std::size_t n, bool wait) {
    if (pending_) {
        source_->check(pending_, wait);
        const std::size_t inflated =
            decompressor_->inflate_block(source_->position(), pending_, max_inflated_, *inflated_);
        source_->skip(pending_, wait);
        pending_ = 0;
        set_block(inflated_->data(), inflated);
        inflated_once_ = true;
    }
    const std::size_t readable = static_cast<std::size_t>(end_ - pos_);
    if (readable < n) {
        // Once inflated, the block cannot grow, so a short read is an error and not a reason to
        // wait.
        if (inflated_once_) throw tarq::exception("compressed block too short");
        throw incomplete{};
    }
    return readable;
}

} // namespace vask
