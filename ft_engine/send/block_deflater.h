// The sending end of a transfer's one zlib stream. File data comes in as
// pieces, one per data packet; each leaves either as the stream's next
// sync-flushed stretch, which the receiver's single inflater reads in order,
// or, where a trial on a sample shows deflate would not shrink it, as the raw
// bytes under an empty tag. Raw pieces never enter the stream, so the stretches
// around them still join up. Runs of pieces are deflated side by side on the
// pool, each with the 32 KiB of stream input before it as its dictionary;
// since that dictionary is raw input, a run can deflate while the caller reads
// the next. Confined to the transfer's executor.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "foundation/io/deflate_chunks.h"
#include "foundation/io/netbuf.h"
#include "foundation/task/executor.h"

namespace ft_impl {

class block_deflater {
  public:
    // pool: where runs of pieces are deflated side by side; null: the caller alone.
    explicit block_deflater(const tarq::executor_pair& pool);
    ~block_deflater();
    block_deflater(const block_deflater&) = delete;
    block_deflater& operator=(const block_deflater&) = delete;

    struct piece {
        netbuf raw;
        netbuf payload; // the stream's bytes for raw, or raw itself when not compressed
        bool compressed = false;
    };
    // Takes the pieces, in stream order after every earlier call, decides
    // which go raw and starts on the rest: a long run deflates on the pool
    // while the caller goes on.
    void start(std::vector<piece> pieces);
    // Calls started and not yet taken.
    std::size_t started() const { return jobs_.size(); }

    struct result {
        std::vector<piece> pieces;
        bool deflated = false; // false: deflate failed here or before; payloads unset
    };
    // The oldest started call's pieces, waiting for them when they are still
    // deflating. After a failure the stream is unusable and every later result
    // has deflated false.
    result take();

  private:
    struct job;
    void deflate_in_order(job& j);
    void deflate_side_by_side(const std::shared_ptr<job>& j);

    tarq::executor_pair pool_;
    tarq::raw_deflater stream_;
    // The stream's last 32 KiB of input after side-by-side runs, which stream_
    // takes in only when a run deflates in order: loading it into a deflater
    // after every run cost the transfer's thread a hash of 32 KiB each time.
    std::string history_;
    bool history_pending_ = false; // stream_'s window lags behind history_
    bool header_due_ = true;
    bool failed_ = false;
    std::deque<std::shared_ptr<job>> jobs_;
};

// Whether deflate shrinks a sample of the bytes enough to be worth its time.
bool worth_deflating(const netbuf& raw);

} // namespace ft_impl
