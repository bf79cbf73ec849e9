/*
 * Bounds check that keeps a shifted rectangle within the frame's pixels.
 */
#include "codec/server/encode_context.h"

#include "foundation/base/exception.h"

namespace vask {

void require_rect_in_context(const encode_context& context, const Rect& rect) {
    // Widened to 64 bits before adding, so extreme coordinates cannot wrap past the check.
    const int64_t x = int64_t{rect.x} + context.dx;
    const int64_t y = int64_t{rect.y} + context.dy;
    if (!context.data || x < 0 || y < 0 || x + rect.w > context.frame_size.w ||
        y + rect.h > context.frame_size.h)
        throw tarq::exception("rect outside frame");
}

} // namespace vask
