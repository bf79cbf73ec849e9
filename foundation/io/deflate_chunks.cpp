/*
 * Deflates a netbuf as several chunks side by side whose outputs join into one raw deflate stream.
 * deflate_in_chunks picks the boundaries, deflate_chunks hands the chunk indexes to parallel_for,
 * and deflate_one borrows a deflater from the free list, primes its window with the input just
 * before the chunk and ends with a sync flush. The input is indexed once and then only read, so
 * workers share it without a lock, and a worker writes only to the chunk it was given. The mutex
 * guards just the free list. Outputs and Adler-32 sums are joined in order after all chunks are
 * done.
 */
#include "foundation/io/deflate_chunks.h"

#include <zlib.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "foundation/base/exception.h"
#include "foundation/task/parallel_for.h"

namespace tarq {

namespace {

// Raw deflate with zlib's largest window, so chunks deflated apart share one
// history with the stream they continue.
constexpr int raw_window_bits = -15;
constexpr int default_mem_level = 8;
constexpr uint32_t max_output_step = 65536;
constexpr uint32_t output_slack = 1024;

// Each chunk boundary costs an end of block, a sync marker and a new block's
// code tables, some 30 bytes: chunks of this size keep a 1080p text frame
// within 0.1 % of one deflater's output.
constexpr std::size_t min_chunk_bytes = std::size_t{96} << 10;

// The input as the netbuf's pieces, each with the offset it starts at.
class byte_ranges {
  public:
    // Keeps raw pointers into the netbuf, so data must stay alive and unchanged for as long as
    // this index is used.
    explicit byte_ranges(const netbuf& data) {
        for (netbuf::iterator it(data); it.valid(); it.next()) {
            uint8_t* bytes = nullptr;
            uint32_t n = 0;
            it.get(&bytes, &n);
            // Dropping empty pieces keeps the offsets strictly rising, so exactly one piece holds
            // a given input position.
            if (n == 0) continue;
            pieces_.push_back({bytes, n, total_});
            total_ += n;
        }
    }

    std::size_t size() const { return total_; }

    // f(bytes, n) for the parts of [begin, end) in order.
    template <class F> void each(std::size_t begin, std::size_t end, F&& f) const {
        if (begin >= end) return;
        // Finds the first piece starting after begin; the one before it holds begin. With pieces
        // of 100 and 50 bytes, [80, 120) finds the second, steps back and yields 20 bytes from
        // each. Callers keep end within size(), so a piece at offset 0 exists and the step back
        // stays inside the vector.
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

// Deflates until zlib leaves output room unused: all input taken and, for a
// flush, everything said. A call that cannot make progress is not a failure.
void run_deflate(z_stream& zs, netbuf& out, int mode) {
    for (;;) {
        // 10000 bytes of input ask for 10500 + 1024 = 11524 bytes of room; a pure flush or a large
        // input asks for 64 KiB. The product is taken in 64 bits because a 1 GiB piece times 105
        // overflows 32.
        uint32_t request = static_cast<uint32_t>(uint64_t{zs.avail_in} * 105 / 100) + output_slack;
        if (zs.avail_in == 0 || request >= max_output_step) request = max_output_step;
        uint8_t* room = nullptr;
        uint32_t granted = 0;
        out.writable_back(request, &room, &granted, false);
        zs.next_out = room;
        zs.avail_out = granted;
        const int r = deflate(&zs, mode);
        const bool room_left = zs.avail_out != 0;
        // The granted room already counts in out's size, so the unused tail goes back before the
        // result is checked; even on a throw, out holds no unwritten bytes.
        if (zs.avail_out) out.drop_back(zs.avail_out);
        if (r != Z_OK && r != Z_BUF_ERROR) throw exception("zlib_stream: deflate failed");
        if (room_left) return;
    }
}

// Keeps the newest bytes, the only ones deflate can refer back to: of 40000 bytes the first 7232
// are dropped.
std::string_view last_window(std::string_view bytes) {
    return bytes.size() > deflate_window_bytes ? bytes.substr(bytes.size() - deflate_window_bytes)
                                               : bytes;
}

// The chunk's raw deflate, continuing from the input just before it as one
// deflater running over the whole input would have it in its window.
void deflate_one(const byte_ranges& input, std::string_view history, int level, std::size_t begin,
                 chunk_adler sum, deflate_chunk& c) {
    // A pooled deflater arrives in whatever state its last user left, so both branches below
    // restart it before the first push.
    pooled_deflater pooled(level);
    raw_deflater& z = *pooled;
    if (begin == 0) {
        z.restart(history);
    } else {
        std::string dictionary;
        // A chunk beginning at 100000 takes input [67232, 100000) as its dictionary. It reads the
        // plain input, not another chunk's result, so chunks need not wait for each other.
        const std::size_t from = begin > deflate_window_bytes ? begin - deflate_window_bytes : 0;
        dictionary.reserve(begin - from);
        input.each(from, begin, [&](const uint8_t* p, std::size_t n) {
            dictionary.append(reinterpret_cast<const char*>(p), n);
        });
        z.restart(dictionary);
    }
    netbuf out;
    uLong adler = 1;
    input.each(begin, c.end, [&](const uint8_t* p, std::size_t n) {
        if (sum == chunk_adler::summed) adler = adler32(adler, p, static_cast<uInt>(n));
        z.push(p, n, out);
    });
    // The sync flush ends the output on a byte boundary, which lets the next chunk's output follow
    // it directly.
    z.sync(out);
    c.adler = static_cast<uint32_t>(adler);
    c.out = std::move(out);
}

} // namespace

void raw_deflater::stream_deleter::operator()(z_stream_s* stream) const {
    deflateEnd(stream);
    delete stream;
}

raw_deflater::raw_deflater(int level) : level_(level) {
    auto* stream = new z_stream{};
    // The stream passes to stream_ only once this succeeds, because the deleter calls deflateEnd,
    // which needs an initialised stream.
    if (deflateInit2(stream, level, Z_DEFLATED, raw_window_bits, default_mem_level,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        delete stream;
        throw exception("zlib_stream: deflateInit failed");
    }
    stream_.reset(stream);
}

raw_deflater::~raw_deflater() = default;

void raw_deflater::push(const void* bytes, std::size_t n, netbuf& out) {
    z_stream& zs = *stream_;
    const auto* p = static_cast<const Bytef*>(bytes);
    // zlib counts input in 32 bits.
    constexpr std::size_t max_piece = std::size_t{1} << 30;
    while (n > 0) {
        const std::size_t piece = std::min(n, max_piece);
        zs.next_in = const_cast<Bytef*>(p);
        zs.avail_in = static_cast<uInt>(piece);
        // Returns only when zlib has taken the whole piece, so next_in and avail_in may be
        // overwritten on the next round. Output may stay inside zlib until a sync.
        run_deflate(zs, out, Z_NO_FLUSH);
        p += piece;
        n -= piece;
    }
}

// data and out must be different buffers, since appending to the one being walked would invalidate
// the iterator.
void raw_deflater::push_flushed(const netbuf& data, netbuf& out) {
    for (netbuf::iterator it(data); it.valid(); it.next()) {
        uint8_t* piece = nullptr;
        uint32_t length = 0;
        it.get(&piece, &length);
        push(piece, length, out);
    }
    sync(out);
}

void raw_deflater::sync(netbuf& out) {
    stream_->next_in = nullptr;
    stream_->avail_in = 0;
    run_deflate(*stream_, out, Z_SYNC_FLUSH);
}

std::string raw_deflater::history() const {
    std::string window(deflate_window_bytes, '\0');
    uInt length = 0;
    if (deflateGetDictionary(stream_.get(), reinterpret_cast<Bytef*>(window.data()), &length) !=
        Z_OK)
        throw exception("zlib_stream: deflate failed");
    window.resize(length);
    return window;
}

void raw_deflater::set_history(std::string_view tail) {
    tail = last_window(tail);
    // An empty view may carry a null pointer, which deflateSetDictionary rejects, so no history
    // means no call.
    if (!tail.empty() &&
        deflateSetDictionary(stream_.get(), reinterpret_cast<const Bytef*>(tail.data()),
                             static_cast<uInt>(tail.size())) != Z_OK)
        throw exception("zlib_stream: deflate failed");
}

void raw_deflater::restart(std::string_view history) {
    // The reset keeps the allocated state and the level, which is what makes reusing a deflater
    // cheaper than making one.
    if (deflateReset(stream_.get()) != Z_OK) throw exception("zlib_stream: deflate failed");
    set_history(history);
}

void deflate_chunks(const netbuf& data, std::string_view history, int level,
                    const executor_pair& pool, std::vector<deflate_chunk>& chunks,
                    chunk_adler adler) {
    const byte_ranges input(data);
    const std::size_t width = pool ? parallel_width() : 1;
    // A worker reads the end of the chunk before its own but writes only out and adler, so the
    // chunks can run in any order.
    parallel_for(pool, chunks.size(), width, [&](std::size_t i) {
        deflate_one(input, history, level, i == 0 ? 0 : chunks[i - 1].end, adler, chunks[i]);
    });
}

uint32_t deflate_in_chunks(const netbuf& data, std::string_view history, int level,
                           const executor_pair& pool, netbuf& out) {
    const std::size_t size = data.size();
    const std::size_t width = pool ? parallel_width() : 1;
    // 1000000 bytes would allow 10 chunks of 96 KiB; with a width of 4 the count is 4 and each
    // chunk takes 250000 bytes. Small input still gives a count of 1, which keeps the division
    // below valid.
    const std::size_t count = std::clamp<std::size_t>(size / min_chunk_bytes, 1, width);
    const std::size_t each = (size + count - 1) / count;
    std::vector<deflate_chunk> chunks;
    // Rounding up lets the last chunk be shorter, hence the min. Empty data makes no chunks:
    // nothing is appended and the answer is 1, the Adler-32 of no bytes.
    for (std::size_t begin = 0; begin < size; begin += each)
        chunks.push_back({std::min(size, begin + each), netbuf(), 1});
    deflate_chunks(data, history, level, pool, chunks);
    uLong adler = 1;
    std::size_t begin = 0;
    for (deflate_chunk& c : chunks) {
        // Combining needs the length of the second part, which is this chunk's input size and not
        // its deflated size.
        adler = adler32_combine(adler, c.adler, static_cast<z_off_t>(c.end - begin));
        begin = c.end;
        out.splice_back(c.out);
    }
    return static_cast<uint32_t>(adler);
}

namespace {

struct deflater_free_list {
    std::mutex lock;
    std::vector<std::unique_ptr<raw_deflater>> idle;
};

// Never destroyed: pool workers may give a deflater back while the process exits.
deflater_free_list& free_deflaters() {
    static auto* list = new deflater_free_list;
    return *list;
}

} // namespace

pooled_deflater::pooled_deflater(int level) {
    auto& list = free_deflaters();
    {
        std::lock_guard<std::mutex> g(list.lock);
        // The level is fixed when a deflater is made, so only one with the same level will do.
        for (auto it = list.idle.begin(); it != list.idle.end(); ++it)
            if ((*it)->level() == level) {
                deflater_ = std::move(*it);
                list.idle.erase(it);
                break;
            }
    }
    // Made after the lock is released, so allocating zlib's state does not hold up other users of
    // the list.
    if (!deflater_) deflater_ = std::make_unique<raw_deflater>(level);
}

pooled_deflater::~pooled_deflater() {
    auto& list = free_deflaters();
    std::lock_guard<std::mutex> g(list.lock);
    try {
        list.idle.push_back(std::move(deflater_));
    } catch (...) {
        // Out of memory: this deflater is freed instead of kept.
    }
}

} // namespace tarq
