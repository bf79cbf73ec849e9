#include "codec/common/stream/deflate_chunks.h"

#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/common/parallel_for.h"
#include "codec/common/stream/zstream.h"
#include "foundation/base/exception.h"
#include "foundation/io/netbuf.h"

namespace vask {

namespace {

using detail::window_bytes;
using detail::zstream;

// Each chunk boundary costs an end of block, a sync marker and a new block's
// code tables, some 30 bytes: chunks of this size keep a 1080p text frame
// within 0.1 % of one deflater's output.
constexpr std::size_t min_chunk_bytes = std::size_t{96} << 10;

// The input as the netbuf's pieces, each with the offset it starts at.
class byte_ranges {
  public:
    explicit byte_ranges(const netbuf& data) {
        for (netbuf::iterator it(data); it.valid(); it.next()) {
            uint8_t* bytes = nullptr;
            uint32_t n = 0;
            it.get(&bytes, &n);
            if (n == 0) continue;
            pieces_.push_back({bytes, n, total_});
            total_ += n;
        }
    }

    std::size_t size() const { return total_; }

    // f(bytes, n) for the parts of [begin, end) in order.
    template <class F> void each(std::size_t begin, std::size_t end, F&& f) const {
        if (begin >= end) return;
        auto it = std::upper_bound(pieces_.begin(), pieces_.end(), begin,
                                   [](std::size_t at, const piece& p) { return at < p.offset; });
        for (--it; it != pieces_.end() && it->offset < end; ++it) {
            const std::size_t from = std::max(begin, it->offset);
            const std::size_t to = std::min(end, it->offset + it->size);
            f(it->bytes + (from - it->offset), to - from);
        }
    }

  private:
    struct piece {
        const uint8_t* bytes;
        std::size_t size;
        std::size_t offset;
    };
    std::vector<piece> pieces_;
    std::size_t total_ = 0;
};

// One raw deflater per thread, reset for every chunk: its few hundred KiB of
// state are made once per thread rather than once per chunk.
struct chunk_deflater {
    zstream z;
    int level = 0;

    ~chunk_deflater() {
        if (z.initialised) deflateEnd(&z.zs);
    }
    zstream& ready(int wanted) {
        if (z.initialised && level != wanted) {
            deflateEnd(&z.zs);
            z.zs = z_stream{};
            z.initialised = false;
        }
        if (!z.initialised) {
            detail::init_raw_deflate(z.zs, wanted);
            z.initialised = true;
            level = wanted;
        } else if (deflateReset(&z.zs) != Z_OK) {
            throw tarq::exception("zlib_stream: deflate failed");
        }
        z.output.clear();
        return z;
    }
};

thread_local chunk_deflater this_thread_deflater;

struct chunk {
    std::size_t begin;
    std::size_t end;
    netbuf out;
    uint32_t adler = 1;
};

// The chunk's raw deflate, continuing from the input just before it as one
// deflater running over the whole input would have it in its window.
void deflate_chunk(const byte_ranges& input, std::string_view history, int level, chunk& c) {
    zstream& z = this_thread_deflater.ready(level);
    std::string dictionary;
    if (c.begin == 0) {
        dictionary =
            history.size() > window_bytes ? history.substr(history.size() - window_bytes) : history;
    } else {
        const std::size_t from = c.begin > window_bytes ? c.begin - window_bytes : 0;
        dictionary.reserve(c.begin - from);
        input.each(from, c.begin, [&](const uint8_t* p, std::size_t n) {
            dictionary.append(reinterpret_cast<const char*>(p), n);
        });
    }
    if (!dictionary.empty() &&
        deflateSetDictionary(&z.zs, reinterpret_cast<const Bytef*>(dictionary.data()),
                             static_cast<uInt>(dictionary.size())) != Z_OK)
        throw tarq::exception("zlib_stream: deflate failed");
    uLong adler = 1;
    input.each(c.begin, c.end, [&](const uint8_t* p, std::size_t n) {
        adler = adler32(adler, p, static_cast<uInt>(n));
        z.set_input(p, n);
        z.run_deflate(Z_NO_FLUSH);
    });
    z.set_input(nullptr, 0);
    z.run_deflate(Z_SYNC_FLUSH);
    c.adler = static_cast<uint32_t>(adler);
    c.out.splice_back(z.output);
}

} // namespace

uint32_t deflate_in_chunks(const netbuf& data, std::string_view history, int level,
                           const tarq::executor_pair& pool, netbuf& out) {
    const byte_ranges input(data);
    const std::size_t width = pool ? parallel_width() : 1;
    const std::size_t count = std::clamp<std::size_t>(input.size() / min_chunk_bytes, 1, width);
    const std::size_t each = (input.size() + count - 1) / count;
    std::vector<chunk> chunks;
    for (std::size_t begin = 0; begin < input.size(); begin += each)
        chunks.push_back({begin, std::min(input.size(), begin + each), netbuf(), 1});
    parallel_for(pool, chunks.size(), width,
                 [&](std::size_t i) { deflate_chunk(input, history, level, chunks[i]); });
    uLong adler = 1;
    for (chunk& c : chunks) {
        adler = adler32_combine(adler, c.adler, static_cast<z_off_t>(c.end - c.begin));
        out.splice_back(c.out);
    }
    return static_cast<uint32_t>(adler);
}

} // namespace vask
