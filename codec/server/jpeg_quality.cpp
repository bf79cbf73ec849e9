/*
 * Picks quality and sampling by class, with lower quality for 16-bit clients.
 */
#include "codec/server/jpeg_quality.h"

namespace vask {

namespace {

constexpr jpeg_quality classes[8] = {
    {95, 1, 1}, {60, 2, 2}, {15, 2, 2}, {15, 2, 2}, {5, 2, 2}, {1, 2, 2}, {1, 2, 2}, {1, 2, 2},
};

} // namespace

jpeg_quality jpeg_quality_for(int32_t quality_class, uint32_t client_bpp) {
    jpeg_quality q = classes[static_cast<uint32_t>(quality_class) & 7];
    // Integer division: 95 loses 475 / 10 = 47 and becomes 48; 1 stays 1.
    if (client_bpp == 16) q.quality -= 5 * q.quality / 10;
    return q;
}

} // namespace vask
