#include "ft_engine/packets/packet_inflater.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "foundation/base/exception.h"
#include "foundation/io/netbuf.h"
#include "ft_engine/packets/transfer_packets.h"

namespace ft_impl {

void packet_inflater::stream_deleter::operator()(z_stream_s* stream) const {
    inflateEnd(stream);
    delete stream;
}

packet_inflater::packet_inflater() : stream_(new z_stream_s{}) {
    if (inflateInit(stream_.get()) != Z_OK) {
        stream_.release(); // inflateEnd on a stream that never started is not allowed
        throw tarq::exception("packet_inflater");
    }
}

packet_inflater::~packet_inflater() = default;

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
    z_stream_s& z = *stream_;

    // One inflate call; false when zlib could do nothing or refused the data.
    auto step = [&](result& failure) {
        const bool full = produced == want;
        z.next_out = full ? &spill : base + produced;
        z.avail_out = full ? 1u
                           : static_cast<uInt>(std::min<std::size_t>(
                                 want - produced, std::numeric_limits<uInt>::max()));
        const uInt before = z.avail_out;
        const int rc = ::inflate(&z, Z_SYNC_FLUSH);
        const uInt got = before - z.avail_out;
        if (full && got != 0) {
            failure = result::overrun;
            return false;
        }
        produced += got;
        if (rc == Z_BUF_ERROR) return false; // no progress possible
        // The sender never ends its stream; an end is as bad as broken data.
        if (rc != Z_OK) {
            failure = result::bad_data;
            return false;
        }
        return true;
    };

    result failure = result::ok;
    for (netbuf::iterator it(payload); it.valid() && failure == result::ok; it.next()) {
        uint8_t* chunk = nullptr;
        uint32_t length = 0;
        it.get(&chunk, &length);
        z.next_in = chunk;
        z.avail_in = length;
        while (z.avail_in != 0 && failure == result::ok)
            if (!step(failure) && failure == result::ok) failure = result::bad_data;
    }
    z.next_in = nullptr;
    z.avail_in = 0;
    // Output zlib still holds after the input ran out.
    while (failure == result::ok && step(failure)) {
    }
    if (failure == result::ok && produced < want) failure = result::short_data;

    if (failure != result::ok) {
        failed_ = true;
        out.drop_back(want);
        return failure;
    }
    return result::ok;
}

} // namespace ft_impl
