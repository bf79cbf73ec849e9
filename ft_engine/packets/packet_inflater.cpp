#include "ft_engine/packets/packet_inflater.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <limits>

#include "foundation/io/netbuf.h"
#include "foundation/io/zlib_header.h"
#include "ft_engine/packets/transfer_packets.h"

namespace ft_impl {

using tarq::valid_zlib_header;
using tarq::zlib_header_bytes;

struct packet_inflater::stream {
    inflate_state state;
    uint8_t header[zlib_header_bytes] = {};
    std::size_t header_seen = 0;
};

packet_inflater::packet_inflater() : stream_(std::make_unique<stream>()) {
    isal_inflate_init(&stream_->state);
    stream_->state.crc_flag = ISAL_DEFLATE;
    stream_->state.hist_bits = 0; // the largest window, as any zlib header allows
}

packet_inflater::~packet_inflater() = default;

// The stream's first bytes are its zlib header, in whatever payloads they come.
bool packet_inflater::take_header(const uint8_t*& bytes, uint32_t& length) {
    stream& s = *stream_;
    while (s.header_seen < zlib_header_bytes && length > 0) {
        s.header[s.header_seen++] = *bytes++;
        --length;
        if (s.header_seen == zlib_header_bytes && !valid_zlib_header(s.header)) return false;
    }
    return true;
}

packet_inflater::result packet_inflater::inflate(const netbuf& payload, int64_t declared,
                                                 netbuf& out) {
    if (declared < 0 || declared > max_data_length) return result::too_long;
    if (failed_) return result::bad_data;

    const auto want = static_cast<std::size_t>(declared);
    uint8_t* const base = want != 0 ? out.reserve_back(want) : nullptr;
    std::size_t produced = 0;
    // Output past the declared length lands here and proves an overrun; it
    // also lets the sync-flush marker be consumed once the output is full.
    uint8_t spill = 0;
    inflate_state& z = stream_->state;

    // One inflate call; false when it could do nothing or refused the data.
    auto step = [&](const uint8_t*& in, uint32_t& in_length, result& failure) {
        const bool full = produced == want;
        z.next_in = const_cast<uint8_t*>(in);
        z.avail_in = in_length;
        z.next_out = full ? &spill : base + produced;
        z.avail_out = full ? 1u
                           : static_cast<uint32_t>(std::min<std::size_t>(
                                 want - produced, std::numeric_limits<uint32_t>::max()));
        const uint32_t before_out = z.avail_out;
        const int rc = isal_inflate(&z);
        const uint32_t got = before_out - z.avail_out;
        const uint32_t used = in_length - z.avail_in;
        in += used;
        in_length -= used;
        // The sender never ends its stream; an end is as bad as broken data.
        if (rc < 0 || rc == ISAL_NEED_DICT || z.block_state == ISAL_BLOCK_FINISH) {
            failure = result::bad_data;
            return false;
        }
        if (full && got != 0) {
            failure = result::overrun;
            return false;
        }
        produced += got;
        return got != 0 || used != 0;
    };

    result failure = result::ok;
    for (netbuf::iterator it(payload); it.valid() && failure == result::ok; it.next()) {
        uint8_t* chunk = nullptr;
        uint32_t length = 0;
        it.get(&chunk, &length);
        const uint8_t* in = chunk;
        if (!take_header(in, length)) failure = result::bad_data;
        while (length != 0 && failure == result::ok)
            if (!step(in, length, failure) && failure == result::ok) failure = result::bad_data;
    }
    // Output the inflater still holds after the input ran out.
    const uint8_t* none = nullptr;
    uint32_t no_length = 0;
    while (failure == result::ok && step(none, no_length, failure)) {
    }
    z.next_in = nullptr;
    z.avail_in = 0;
    if (failure == result::ok && produced < want) failure = result::short_data;

    if (failure != result::ok) {
        failed_ = true;
        out.drop_back(want);
        return failure;
    }
    return result::ok;
}

} // namespace ft_impl
