#include "foundation/io/zlib_filter.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "foundation/base/exception.h"
#include "foundation/io/netbuf.h"

namespace tarq {

namespace {

constexpr int memory_level = 8;
constexpr int zlib_window = 15;
constexpr int gzip_window = 31;
constexpr uint64_t max_pass_space = 65535;
// zlib counts input in 32 bits; larger blocks go in pieces of this size.
constexpr std::size_t max_piece = std::numeric_limits<uInt>::max();

// Output space for one pass: deflate's worst-case growth for the input (5 %
// plus 12 bytes), at most max_pass_space.
uint64_t pass_space(uInt avail_in) {
    if (avail_in > 0) {
        const uint64_t grown = uint64_t{avail_in} * 105 / 100 + 12;
        if (grown < max_pass_space) return grown;
    }
    return max_pass_space;
}

// Offers at most `limit` bytes of output space to one zlib call and gives
// back what it left empty. Returns the call's result.
template <class Call> int run_pass(z_stream& s, netbuf& output, uint64_t limit, Call call) {
    uint8_t* space = nullptr;
    uint32_t granted = 0;
    output.writable_back(std::min(pass_space(s.avail_in), limit), &space, &granted, false);
    const auto offered = static_cast<uInt>(std::min<uint64_t>(granted, limit));
    s.next_out = space;
    s.avail_out = offered;
    const int result = call();
    output.drop_back(granted - (offered - s.avail_out));
    return result;
}

// Calls push(piece, length) for each chunk of buffer, in order.
template <class Push> void for_each_chunk(const netbuf& buffer, Push push) {
    for (netbuf::iterator it(buffer); it.valid(); it.next()) {
        uint8_t* piece = nullptr;
        uint32_t length = 0;
        it.get(&piece, &length);
        push(piece, length);
    }
}

} // namespace

void zlib_compress::stream_deleter::operator()(z_stream_s* stream) const {
    deflateEnd(stream);
    delete stream;
}

zlib_compress::zlib_compress(bool gzip) {
    auto* stream = new z_stream{};
    if (deflateInit2(stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? gzip_window : zlib_window,
                     memory_level, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete stream;
        raise_error_in("zlib_compress");
    }
    stream_.reset(stream);
}

zlib_compress::~zlib_compress() = default;

void zlib_compress::push(netbuf& output, const void* data, std::size_t count) {
    z_stream& s = *stream_;
    const auto* p = static_cast<const Bytef*>(data);
    while (count > 0) {
        const std::size_t piece = std::min(count, max_piece);
        s.next_in = const_cast<Bytef*>(p);
        s.avail_in = static_cast<uInt>(piece);
        // Deflate takes all input once a pass leaves output space empty.
        for (;;) {
            const int r =
                run_pass(s, output, max_pass_space, [&] { return deflate(&s, Z_NO_FLUSH); });
            if (r != Z_OK) raise_error_in("push");
            if (s.avail_out != 0) break;
        }
        p += piece;
        count -= piece;
    }
}

void zlib_compress::push_netbuf(netbuf& output, const netbuf& input) {
    for_each_chunk(input, [&](const uint8_t* p, uint32_t n) { push(output, p, n); });
}

void zlib_compress::sync(netbuf& output) {
    z_stream& s = *stream_;
    s.next_in = nullptr;
    s.avail_in = 0;
    // A pass that filled all of its space may have more to say. Z_BUF_ERROR
    // means nothing was left to flush (zlib refuses a repeated flush), not a
    // broken stream.
    for (;;) {
        const int r =
            run_pass(s, output, max_pass_space, [&] { return deflate(&s, Z_SYNC_FLUSH); });
        if (r == Z_BUF_ERROR) break;
        if (r != Z_OK) raise_error_in("sync");
        if (s.avail_out != 0) break;
    }
}

void zlib_compress::finish(netbuf& output) {
    z_stream& s = *stream_;
    s.next_in = nullptr;
    s.avail_in = 0;
    for (;;) {
        const int r = run_pass(s, output, max_pass_space, [&] { return deflate(&s, Z_FINISH); });
        if (r != Z_OK && r != Z_STREAM_END) raise_error_in("finish");
        if (r == Z_STREAM_END || s.avail_out != 0) break;
    }
}

void zlib_decompress::stream_deleter::operator()(z_stream_s* stream) const {
    inflateEnd(stream);
    delete stream;
}

zlib_decompress::zlib_decompress(bool gzip, uint64_t max_output) : max_output_(max_output) {
    auto* stream = new z_stream{};
    if (inflateInit2(stream, gzip ? gzip_window : zlib_window) != Z_OK) {
        delete stream;
        raise_error_in("zlib_decompress");
    }
    stream_.reset(stream);
}

zlib_decompress::~zlib_decompress() = default;

bool zlib_decompress::push_netbuf(netbuf& output, const netbuf& input) {
    if (finished_) return false;
    for_each_chunk(input, [&](const uint8_t* p, uint32_t n) { push(output, p, n); });
    return true;
}

bool zlib_decompress::push(netbuf& output, const void* data, std::size_t count) {
    if (finished_) return false;
    z_stream& s = *stream_;
    const auto* p = static_cast<const Bytef*>(data);
    do {
        const std::size_t piece = std::min(count, max_piece);
        s.next_in = const_cast<Bytef*>(p);
        s.avail_in = static_cast<uInt>(piece);
        for (;;) {
            // One byte more than is still allowed, to tell "exactly at the limit" from "beyond".
            const uint64_t remaining = max_output_ - produced_;
            const uint64_t allowed = remaining >= max_pass_space ? max_pass_space : remaining + 1;
            const uLong before = s.total_out;
            const int r = run_pass(s, output, allowed, [&] { return inflate(&s, Z_NO_FLUSH); });
            produced_ += s.total_out - before;
            if (r == Z_STREAM_END) {
                finished_ = true;
            } else if (r != Z_OK && r != Z_BUF_ERROR) {
                raise_error_in("push");
            }
            if (produced_ > max_output_) {
                output.drop_back(produced_ - max_output_);
                produced_ = max_output_;
                raise_error_in("push");
            }
            if (finished_) return true;
            if (s.avail_out != 0) break;
        }
        p += piece;
        count -= piece;
    } while (count > 0);
    return true;
}

} // namespace tarq
