// One sync-flushed block of a raw deflate stream, deflated in chunks side by
// side. Each chunk is deflated at the stream's level with the 32 KiB of input
// before it as its dictionary and ends in a sync flush, so the chunks laid end
// to end are one valid continuation of the stream: any standard inflate reads
// them as if one deflater had written them, at the cost of a few bytes per
// chunk boundary.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/task/executor.h"

class netbuf;

namespace vask {

// Input below this many bytes gains nothing from being split.
inline constexpr std::size_t deflate_chunks_threshold = std::size_t{64} << 10;

// Deflates `data` after `history` (the stream's last input, at most 32 KiB
// used) and appends the chunks to `out`; answers the Adler-32 of `data`
// alone. Chunks are claimed by `pool`'s workers and by the calling thread,
// which works until every chunk is claimed and then waits for the rest: it
// finishes even when the pool runs nothing. Throws "zlib_stream: deflate
// failed" (or "zlib_stream: deflateInit failed") when any chunk fails; `out`
// is then unchanged.
uint32_t deflate_in_chunks(const netbuf& data, std::string_view history, int level,
                           const tarq::executor_pair& pool, netbuf& out);

} // namespace vask
