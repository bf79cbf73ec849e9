#include "ft_engine/send/block_deflater.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/base/exception.h"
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
    tarq::pooled_deflater trial_deflater(trial_level);
    trial_deflater->restart({});
    netbuf out;
    trial_deflater->push(sample.data(), taken, out);
    trial_deflater->sync(out);
    return out.size() < taken - taken / least_gain_share;
}

// One call's pieces. A long run deflates on the pool; the unit posted there
// holds the job, so the deflater may go while it runs.
struct block_deflater::job {
    std::vector<piece> pieces;
    std::vector<std::size_t> run; // the pieces that enter the stream, in order
    std::size_t header_at = no_header;
    bool side_by_side = false;
    netbuf input; // side by side: the run's bytes end to end
    std::string history;
    std::vector<tarq::deflate_chunk> chunks;

    std::mutex lock;
    std::condition_variable finished;
    bool done = false;   // under lock
    bool failed = false; // under lock

    static constexpr std::size_t no_header = static_cast<std::size_t>(-1);

    void end(bool ok) {
        std::lock_guard<std::mutex> g(lock);
        if (done) return;
        failed = !ok;
        done = true;
        finished.notify_all();
    }

    struct unit {
        std::shared_ptr<job> j;
        tarq::executor_pair pool;
    };
    static void run_unit(void* arg) {
        auto* u = static_cast<unit*>(arg);
        bool ok = true;
        try {
            // The transfer's stream never ends, so no trailer needs the sums.
            tarq::deflate_chunks(u->j->input, u->j->history, Z_DEFAULT_COMPRESSION, u->pool,
                                 u->j->chunks, tarq::chunk_adler::skipped);
        } catch (const tarq::exception&) {
            ok = false;
        }
        u->j->end(ok);
    }
    // Also for a unit the pool gives up on: its job must still end.
    static void release_unit(void* arg) {
        auto* u = static_cast<unit*>(arg);
        u->j->end(false);
        delete u;
    }
};

block_deflater::block_deflater(const tarq::executor_pair& pool)
    : pool_(pool), stream_(Z_DEFAULT_COMPRESSION) {}

block_deflater::~block_deflater() = default;

void block_deflater::start(std::vector<piece> pieces) {
    auto j = std::make_shared<job>();
    j->pieces = std::move(pieces);
    jobs_.push_back(j);
    if (failed_) {
        j->end(false);
        return;
    }
    std::vector<char> worth(j->pieces.size(), 0);
    const std::size_t width = pool_ && j->pieces.size() > 1 ? tarq::parallel_width() : 1;
    tarq::parallel_for(pool_, j->pieces.size(), width,
                       [&](std::size_t i) { worth[i] = worth_deflating(j->pieces[i].raw); });
    std::size_t run_bytes = 0;
    for (std::size_t i = 0; i < j->pieces.size(); ++i) {
        piece& p = j->pieces[i];
        p.compressed = worth[i] != 0;
        if (!p.compressed) {
            p.payload = p.raw;
            continue;
        }
        j->run.push_back(i);
        run_bytes += p.raw.size();
    }
    if (!j->run.empty() && header_due_) {
        j->header_at = j->run.front();
        header_due_ = false;
    }
    try {
        if (pool_ && j->run.size() > 1 && run_bytes >= tarq::deflate_chunks_threshold)
            deflate_side_by_side(j);
        else
            deflate_in_order(*j);
    } catch (const tarq::exception&) {
        failed_ = true;
        j->end(false);
    }
}

void block_deflater::deflate_in_order(job& j) {
    if (history_pending_ && !j.run.empty()) {
        stream_.set_history(history_);
        history_pending_ = false;
    }
    for (std::size_t i : j.run)
        stream_.push_flushed(j.pieces[i].raw, j.pieces[i].payload);
    j.end(true);
}

void block_deflater::deflate_side_by_side(const std::shared_ptr<job>& j) {
    j->side_by_side = true;
    j->chunks.reserve(j->run.size());
    for (std::size_t i : j->run) {
        j->input.append(j->pieces[i].raw);
        j->chunks.push_back({j->input.size(), netbuf(), 1});
    }
    j->history = history_pending_ ? history_ : stream_.history();
    // Later pieces refer back into this run's last 32 KiB, as the receiver's
    // inflater will have it in its window; the run's own output is not needed
    // for that, so the next call need not wait for it.
    history_ = j->history;
    j->input.append_tail_to(history_, tarq::deflate_window_bytes);
    if (history_.size() > tarq::deflate_window_bytes)
        history_.erase(0, history_.size() - tarq::deflate_window_bytes);
    history_pending_ = true;
    auto* u = new job::unit{j, pool_};
    try {
        tarq::post(pool_, {job::run_unit, job::release_unit, u});
    } catch (const tarq::exception&) {
        // Refused: deflated here instead.
        job::run_unit(u);
        job::release_unit(u);
    }
}

block_deflater::result block_deflater::take() {
    std::shared_ptr<job> j = std::move(jobs_.front());
    jobs_.pop_front();
    bool failed = false;
    {
        std::unique_lock<std::mutex> l(j->lock);
        j->finished.wait(l, [&] { return j->done; });
        failed = j->failed;
    }
    result r;
    r.pieces = std::move(j->pieces);
    // Later stretches refer back into a failed one, which the receiver never
    // gets: after a failure nothing more of the stream may go out.
    if (failed || failed_) {
        failed_ = true;
        return r;
    }
    if (j->side_by_side)
        for (std::size_t k = 0; k < j->run.size(); ++k)
            r.pieces[j->run[k]].payload = std::move(j->chunks[k].out);
    if (j->header_at != job::no_header) {
        netbuf header;
        header.append_bytes(zlib_header, sizeof zlib_header);
        r.pieces[j->header_at].payload.splice_front(header);
    }
    r.deflated = true;
    return r;
}

} // namespace ft_impl
