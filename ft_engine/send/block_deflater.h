// The sending end of a transfer's one zlib stream. File data comes in as
// pieces, one per data packet; each leaves either as the stream's next
// sync-flushed stretch, which the receiver's single inflater reads in order,
// or, where a trial on a sample shows deflate would not shrink it, as the raw
// bytes under an empty tag. Raw pieces never enter the stream, so the stretches
// around them still join up. Runs of pieces are deflated side by side on the
// pool, each with the 32 KiB of stream input before it as its dictionary.
// Confined to the transfer's executor.
#pragma once

#include <cstddef>
#include <vector>

#include "foundation/io/deflate_chunks.h"
#include "foundation/io/netbuf.h"
#include "foundation/task/executor.h"

namespace ft_impl {

class block_deflater {
  public:
    // pool: where runs of pieces are deflated side by side; null: the caller alone.
    explicit block_deflater(const tarq::executor_pair& pool);

    struct piece {
        netbuf raw;
        netbuf payload; // the stream's bytes for raw, or raw itself when not compressed
        bool compressed = false;
    };
    // Fills every piece's payload. Throws tarq::exception when deflate fails;
    // the stream is then unusable and the pieces' payloads are unset.
    void deflate(std::vector<piece>& pieces);

  private:
    void deflate_side_by_side(std::vector<piece*>& run);

    tarq::executor_pair pool_;
    tarq::raw_deflater stream_;
    bool header_due_ = true;
};

// Whether deflate shrinks a sample of the bytes enough to be worth its time.
bool worth_deflating(const netbuf& raw);

} // namespace ft_impl
