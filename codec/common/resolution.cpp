/*
 * Picks one resolution from the remote side's list to suit the local size. When scaling is
 * requested and the two scales differ, both sides are converted by scale_resolution for the
 * comparison, but the result is the list entry as given. The list is walked from its end, so the
 * earliest entry that fits wins and the last one is the fallback.
 */
#include "codec/common/resolution.h"

#include <cmath>
#include <limits>

#include "foundation/json/zarnjson.h"

namespace vask {

namespace {

constexpr int32_t unscaled = 100;

bool member_i32(const zarnjson::element& e, const char* name, int32_t& out) {
    const zarnjson::element* m = e.find(name);
    int64_t v;
    if (!m || !m->get_number(v) || v < std::numeric_limits<int32_t>::min() ||
        v > std::numeric_limits<int32_t>::max())
        return false;
    out = static_cast<int32_t>(v);
    return true;
}

int32_t scale_of(const zarnjson::element& e) {
    int32_t s;
    return member_i32(e, "scale", s) ? s : unscaled;
}

bool truncate_to_i32(float v, int32_t& out) {
    // The negated test also rejects NaN. The upper bound is 2^31, the first value whose conversion
    // to int32_t would be undefined.
    if (!(v >= 0.0f) || v >= 2147483648.0f) return false;
    out = static_cast<int32_t>(v);
    return true;
}

// The size as compared: scaled unless the scale is 100.
bool compared_size(int32_t w, int32_t h, int32_t scale, int32_t& out_w, int32_t& out_h) {
    if (scale == unscaled) {
        out_w = w;
        out_h = h;
        return true;
    }
    return scale_resolution(w, h, scale, out_w, out_h);
}

} // namespace

bool scale_resolution(int32_t w, int32_t h, int32_t scale_percent, int32_t& out_w, int32_t& out_h) {
    if (scale_percent <= 0 || w <= 0 || h <= 0) return false;
    // The scale divides the pixel area, not each side, and the aspect ratio is kept: 1920 x 1080
    // at 400 has a quarter of the area and becomes 960 x 540.
    const float area =
        (100.0f / static_cast<float>(scale_percent)) * static_cast<float>(int64_t{w} * h);
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    int32_t rw, rh;
    if (!truncate_to_i32(std::sqrt(area / (fh / fw)), rw) ||
        !truncate_to_i32(std::sqrt(area / (fw / fh)), rh))
        return false;
    // Written only after both sides are valid, so a failed call leaves the outputs unchanged.
    out_w = rw;
    out_h = rh;
    return true;
}

bool choose_resolution(const zarnjson::element& local, const zarnjson::element& remote,
                       bool use_scale, Size& out) {
    const zarnjson::element* values = remote.find("values");
    const zarnjson::element::array_t* items = values ? values->array_items() : nullptr;
    if (!items || items->empty()) return false;

    Size local_size;
    if (!member_i32(local, "w", local_size.w) || !member_i32(local, "h", local_size.h))
        return false;
    const int32_t local_scale = scale_of(local), remote_scale = scale_of(remote);
    const bool scaled = use_scale && local_scale != remote_scale;

    Size limit = local_size;
    if (scaled && !compared_size(local_size.w, local_size.h, local_scale, limit.w, limit.h))
        return false;

    bool chosen = false;
    for (auto it = items->rbegin(); it != items->rend(); ++it) {
        Size s;
        // One malformed entry fails the whole call, and out may already hold a later entry by
        // then; use it only after true.
        if (!member_i32(*it, "w", s.w) || !member_i32(*it, "h", s.h)) return false;
        Size cmp = s;
        if (scaled && !compared_size(s.w, s.h, remote_scale, cmp.w, cmp.h)) return false;
        // With a limit of 1920 x 1080 and entries 2560 x 1440, 1920 x 1080, 1280 x 720, the walk
        // takes the third, replaces it with the second and passes over the first.
        if (!chosen || (cmp.w <= limit.w && cmp.h <= limit.h)) {
            out = s;
            chosen = true;
        }
    }
    return chosen;
}

} // namespace vask
