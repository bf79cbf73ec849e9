// ZRLE (encoding 16) rectangles: 64 x 64 tiles of the frame, translated to
// the client's format, each written in the cheapest RFC 6143 tile form by
// byte estimate, then deflated through the connection's one zlib stream,
// sync-flushed after each rectangle. Runs on the encoder's thread.
#pragma once

#include <cstdint>

#include "codec/common/rect.h"
#include "foundation/io/netbuf.h"

namespace vask {

struct encode_context;
struct rect_encoder_state;

// The most bytes the RLE stage may hold for one row of tiles.
inline constexpr uint64_t zrle_max_rle_bytes = 4194304;

// Whether one row of 64-line tiles of width w, at b bytes per CPIXEL, fits
// the RLE stage's limit.
bool zrle_row_fits(int64_t w, uint32_t b);
// The widest strip (a multiple of 64) that fits at b bytes per CPIXEL.
int32_t zrle_max_strip_width(uint32_t b);

// RLE stage: appends the tile data of rect to out. With a byte budget the
// rect may be cut after a row of tiles: rect is shortened, and the result
// is true when rows were left over, false when the budget ran out with the
// last row. A client format of another size than 8, 16 or 32 bits writes
// nothing and answers false; an empty rect answers true. Throws "ZRLE: not
// enough space for first line?" when one row of tiles is too wide, and "rect
// outside frame" for a rect that does not lie inside the context's frame.
bool zrle_encode_rect(rect_encoder_state& state, encode_context& context, Rect& rect, netbuf& out);

// zlib stage: times the RLE stage from start (start is moved to now),
// deflates rle and writes the rectangle, at `position` when given. Empty RLE
// data gives an empty Raw header {0, 0, 0, 0} instead.
void zrle_write_rect(rect_encoder_state& state, encode_context& context, const Rect& rect,
                     int64_t& start, netbuf& rle, const Point* position = nullptr);

// Both stages. A rect too wide for one row of tiles goes out as strips, each
// its own rectangle. Answers the RLE stage's result (true: go on).
bool zrle_send_rect(rect_encoder_state& state, encode_context& context, const Rect& rect,
                    const Point* position = nullptr);

// Writes the rect as ZRLE only when the RLE stage covers it whole with data
// and half its bytes are at most limit; false (nothing written) otherwise.
bool zrle_try_rect(rect_encoder_state& state, encode_context& context, const Rect& rect,
                   uint64_t limit);

} // namespace vask
