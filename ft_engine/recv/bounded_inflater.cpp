/*
 * Inflates a transfer's compressed payloads piece by piece through one zlib stream, whose state
 * carries over from call to call. Pieces must therefore arrive in order and without gaps, and one
 * failure ends the use of the object.
 */
#include "ft_engine/recv/bounded_inflater.h"

#include <zlib.h>

#include "foundation/io/netbuf.h"

namespace ft_impl {

void bounded_inflater::stream_deleter::operator()(z_stream_s* stream) const {
    inflateEnd(stream);
    delete stream;
}

bounded_inflater::bounded_inflater() {
    // The braces zero the struct, as inflateInit needs its allocator and input fields set
    // beforehand.
    auto* s = new z_stream_s{};
    if (inflateInit(s) != Z_OK) {
        // Deleted directly, because stream_deleter would call inflateEnd on a stream that was
        // never set up.
        delete s;
        failed_ = true;
        return;
    }
    stream_.reset(s);
}

bounded_inflater::~bounded_inflater() = default;

bool bounded_inflater::inflate(const netbuf& input, std::size_t limit, netbuf& out) {
    if (failed_ || !stream_) return false;
    z_stream_s* s = stream_.get();
    // One byte beyond the limit tells "exactly the limit" from "more".
    const std::size_t room = limit + 1;
    // With a limit of 100, room is 101: 100 bytes leave avail_out at 1 and pass, while a 101st
    // leaves 0 and fails.
    uint8_t* space = out.reserve_back(room);
    s->next_out = space;
    s->avail_out = static_cast<uInt>(room);
    for (netbuf::iterator it(input); it.valid(); it.next()) {
        uint8_t* bytes = nullptr;
        uint32_t n = 0;
        it.get(&bytes, &n);
        s->next_in = bytes;
        s->avail_in = n;
        while (s->avail_in > 0) {
            const int rc = ::inflate(s, Z_SYNC_FLUSH);
            if (rc == Z_BUF_ERROR && s->avail_out > 0) break; // needs the next chunk
            // Z_STREAM_END also lands here, so a piece that finishes the zlib stream counts as
            // failed.
            if ((rc != Z_OK && rc != Z_BUF_ERROR) || s->avail_out == 0) {
                failed_ = true;
                break;
            }
        }
        if (failed_) break;
    }
    const std::size_t produced = room - s->avail_out;
    out.drop_back(s->avail_out);
    if (failed_ || produced > limit) {
        // Nothing of a failed piece is handed on.
        out.drop_back(produced);
        failed_ = true;
        return false;
    }
    return true;
}

} // namespace ft_impl
