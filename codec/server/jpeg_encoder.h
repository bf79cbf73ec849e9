// JPG (19) rectangles on the encoder: the JPEG is split into header, Huffman
// tables and scan data, and the first two go out only when the client does
// not hold them yet. ZRLE goes out instead while it needs at most four times
// the JPEG's bytes. Runs on the encoder's thread.
#pragma once

#include "codec/common/rect.h"

namespace vask {

struct encode_context;
struct rect_encoder_state;

// Falls back to zrle_send_rect for quality class 0, or when the frame or
// the client has fewer than 16 bits per pixel. Answers true to go on.
bool jpeg_encode_rect(rect_encoder_state& state, encode_context& context, const Rect& rect);

} // namespace vask
