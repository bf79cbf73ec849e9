// One sync-flushed block of a raw deflate stream, deflated in chunks side by
// side. Each chunk is deflated at the stream's level with the 32 KiB of input
// before it as its dictionary and ends in a sync flush, so the chunks laid end
// to end are one valid continuation of the stream: any standard inflate reads
// them as if one deflater had written them, at the cost of a few bytes per
// chunk boundary. Each chunk on its own also ends where its input ends, so a
// reader may take them one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/io/netbuf.h"
#include "foundation/task/executor.h"

struct z_stream_s;

namespace tarq {

// Input below this many bytes gains nothing from being split.
inline constexpr std::size_t deflate_chunks_threshold = std::size_t{64} << 10;
// Deflate's window: the most history a chunk can refer back into.
inline constexpr std::size_t deflate_window_bytes = std::size_t{1} << 15;

// A raw deflate stream with zlib's largest window, whose blocks end in a sync
// flush; one thread at a time. Failures throw "zlib_stream: deflate failed".
class raw_deflater {
  public:
    explicit raw_deflater(int level); // throws "zlib_stream: deflateInit failed"
    ~raw_deflater();
    raw_deflater(const raw_deflater&) = delete;
    raw_deflater& operator=(const raw_deflater&) = delete;

    int level() const { return level_; }
    // Appends the output deflate gives for the bytes.
    void push(const void* bytes, std::size_t n, netbuf& out);
    // Every piece of data, then a sync flush.
    void push_flushed(const netbuf& data, netbuf& out);
    void sync(netbuf& out);
    // The stream's last input, at most 32 KiB: what chunks deflated elsewhere continue.
    std::string history() const;
    // Right after a sync flush: later input refers back into `tail` (its last
    // 32 KiB), as after a stream that deflated it.
    void set_history(std::string_view tail);
    // A new stream whose window starts with `history`.
    void restart(std::string_view history);

  private:
    struct stream_deleter {
        void operator()(z_stream_s* stream) const;
    };
    std::unique_ptr<z_stream_s, stream_deleter> stream_;
    int level_;
};

// A deflater lent from a process-wide free list and given back when the handle
// goes: its few hundred KiB of state are made once per concurrent user rather
// than once per use. (Not thread_local: a thread-local object with a
// destructor trips LeakSanitizer's stop-the-world in processes that fork.)
class pooled_deflater {
  public:
    explicit pooled_deflater(int level);
    ~pooled_deflater();
    pooled_deflater(const pooled_deflater&) = delete;
    pooled_deflater& operator=(const pooled_deflater&) = delete;
    raw_deflater* operator->() const { return deflater_.get(); }
    raw_deflater& operator*() const { return *deflater_; }

  private:
    std::unique_ptr<raw_deflater> deflater_;
};

struct deflate_chunk {
    std::size_t end = 0; // where the chunk's input ends; it begins where the one before ends
    netbuf out;          // raw deflate, ending in a sync flush
    uint32_t adler = 1;  // Adler-32 of the chunk's input alone, when asked for
};

// Whether deflate_chunks sums each chunk's input: a zlib stream's trailer needs
// it, a stream that never ends does not (summing costs some 5 % of the deflate).
enum class chunk_adler { summed, skipped };

// Deflates `data` after `history` (the stream's last input, at most 32 KiB
// used) in the given chunks, whose ends rise and the last of which is
// data.size(). Chunks are claimed by `pool`'s workers and by the calling
// thread, which works until every chunk is claimed and then waits for the
// rest: it finishes even when the pool runs nothing. Throws "zlib_stream:
// deflate failed" (or "zlib_stream: deflateInit failed") when any chunk fails.
void deflate_chunks(const netbuf& data, std::string_view history, int level,
                    const executor_pair& pool, std::vector<deflate_chunk>& chunks,
                    chunk_adler adler = chunk_adler::summed);

// deflate_chunks over chunks of an even size for the pool's width, appended
// to `out` in order; answers the Adler-32 of `data` alone. On failure `out`
// is unchanged.
uint32_t deflate_in_chunks(const netbuf& data, std::string_view history, int level,
                           const executor_pair& pool, netbuf& out);

} // namespace tarq
