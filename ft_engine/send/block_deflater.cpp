#include "ft_engine/send/block_deflater.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "foundation/task/parallel_for.h"

namespace ft_impl {

namespace {

// What deflateInit writes at the default level with a 32 KiB window; the
// stream is raw deflate underneath so that chunks deflated apart join it.
constexpr uint8_t zlib_header[2] = {0x78, 0x9c};

// The sample: a few slices spread over the piece, so a file that changes
// character part way (an archive of mixed members) is seen in more than one
// place. Level 1 answers the question at a fraction of the real deflate's cost.
constexpr std::size_t sample_slices = 4;
constexpr std::size_t slice_bytes = 1024;
constexpr std::size_t sample_bytes = sample_slices * slice_bytes;
constexpr int trial_level = 1;
// Pieces whose sample shrinks by less than this share go raw: deflate would
// spend its time for next to nothing, and could even grow them.
constexpr std::size_t least_gain_share = 16;
// Below this a sample says little and deflate costs little: always deflated,
// as one deflater running over everything would.
constexpr std::size_t least_trial_bytes = 512;

// Copies [from, from + n) of raw to out.
void copy_range(const netbuf& raw, std::size_t from, std::size_t n, uint8_t* out) {
    std::size_t at = 0;
    for (netbuf::iterator it(raw); it.valid() && n > 0; it.next()) {
        uint8_t* bytes = nullptr;
        uint32_t length = 0;
        it.get(&bytes, &length);
        if (at + length > from) {
            const std::size_t skip = from > at ? from - at : 0;
            const std::size_t take = std::min<std::size_t>(n, length - skip);
            out = std::copy_n(bytes + skip, take, out);
            from += take;
            n -= take;
        }
        at += length;
    }
}

thread_local std::unique_ptr<tarq::raw_deflater> trial_deflater;

} // namespace

bool worth_deflating(const netbuf& raw) {
    std::array<uint8_t, sample_bytes> sample;
    const std::size_t size = raw.size();
    if (size < least_trial_bytes) return true;
    std::size_t taken = 0;
    if (size <= sample_bytes) {
        copy_range(raw, 0, size, sample.data());
        taken = size;
    } else {
        for (std::size_t i = 0; i < sample_slices; ++i) {
            const std::size_t from = i * (size - slice_bytes) / (sample_slices - 1);
            copy_range(raw, from, slice_bytes, sample.data() + taken);
            taken += slice_bytes;
        }
    }
    if (!trial_deflater) trial_deflater = std::make_unique<tarq::raw_deflater>(trial_level);
    trial_deflater->restart({});
    netbuf out;
    trial_deflater->push(sample.data(), taken, out);
    trial_deflater->sync(out);
    return out.size() < taken - taken / least_gain_share;
}

block_deflater::block_deflater(const tarq::executor_pair& pool)
    : pool_(pool), stream_(Z_DEFAULT_COMPRESSION) {}

void block_deflater::deflate(std::vector<piece>& pieces) {
    std::vector<char> worth(pieces.size(), 0);
    const std::size_t width = pool_ && pieces.size() > 1 ? tarq::parallel_width() : 1;
    tarq::parallel_for(pool_, pieces.size(), width,
                       [&](std::size_t i) { worth[i] = worth_deflating(pieces[i].raw); });
    std::vector<piece*> run;
    std::size_t run_bytes = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        pieces[i].compressed = worth[i] != 0;
        if (!pieces[i].compressed) {
            pieces[i].payload = pieces[i].raw;
            continue;
        }
        run.push_back(&pieces[i]);
        run_bytes += pieces[i].raw.size();
    }
    if (run.empty()) return;
    if (pool_ && run.size() > 1 && run_bytes >= tarq::deflate_chunks_threshold) {
        deflate_side_by_side(run);
    } else {
        for (piece* p : run)
            stream_.push_flushed(p->raw, p->payload);
    }
    if (header_due_) {
        netbuf header;
        header.append_bytes(zlib_header, sizeof zlib_header);
        run.front()->payload.splice_front(header);
        header_due_ = false;
    }
}

void block_deflater::deflate_side_by_side(std::vector<piece*>& run) {
    netbuf input;
    std::vector<tarq::deflate_chunk> chunks;
    chunks.reserve(run.size());
    for (piece* p : run) {
        input.append(p->raw);
        chunks.push_back({input.size(), netbuf(), 1});
    }
    tarq::deflate_chunks(input, stream_.history(), Z_DEFAULT_COMPRESSION, pool_, chunks);
    for (std::size_t i = 0; i < run.size(); ++i)
        run[i]->payload = std::move(chunks[i].out);
    // Later pieces refer back into this run's last 32 KiB, as the receiver's
    // inflater has it in its window.
    std::string tail;
    input.append_tail_to(tail, tarq::deflate_window_bytes);
    stream_.set_history(tail);
}

} // namespace ft_impl
