/*
 * Maps a preset name to the pixel format, encoding and JPEG settings that the decoder will
 * request. The table ends with an entry whose name is null, and both functions walk it up to that
 * entry. list_quality_presets offers the entries meant for display, while set_quality_ accepts
 * every named one and must run on the decoder's executor.
 */
#include "codec/quality_presets.h"

#include <cstring>

#include "codec/decoder.h"
#include "codec/decoder_internal.h"
#include "codec/encodings.h"
#include "foundation/task/sequence_checker.h"

namespace vask {

// clang-format off
const quality_preset quality_presets[18] = {
    {"best_quality", "Quality Optimized", 19, 8, 16, 16, 1, 31, 63, 31, 0, 5, 11, 1, 0, 0},
    {"high_speed", "Speed Optimized", 16, 2, 8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"ZRLE_24", "Full Color (32-bit Color, ZRLE)", 16, 4, 32, 24, 1, 255, 255, 255, 0, 8, 16, 0, 0, 0},
    {"ZRLE_16", "High Color (64k Colors, ZRLE)", 16, 3, 16, 16, 1, 31, 63, 31, 0, 5, 11, 0, 0, 0},
    {"ZRLE_8", "Medium Color (256 Colors, ZRLE)", 16, 2, 8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"ZRLE_6", "Low Color (64 Colors, ZRLE)", 16, 1, 8, 6, 1, 3, 3, 3, 0, 2, 4, 0, 0, 0},
    {"ZRLE_3", "Very Low Color (8 Colors, ZRLE)", 16, 0, 8, 6, 1, 1, 1, 1, 0, 1, 2, 0, 0, 0},
    {"VASK_24_low", "Full Color (32-bit Color, VASK Triple 60%)", 19, 12, 32, 24, 1, 255, 255, 255, 0, 8, 16, 1, 0, 0},
    {"VASK_24_lowest", "Full Color (32-bit Color, VASK Triple 15%)", 19, 10, 32, 24, 1, 255, 255, 255, 0, 8, 16, 2, 0, 0},
    {"VASK_24_low_lossy", "Full Color (32-bit Color, VASK Dual 60%)", 19, 11, 32, 24, 1, 255, 255, 255, 0, 8, 16, 1, 1, 0},
    {"VASK_24_lowest_lossy", "Full Color (32-bit Color, VASK Dual 15%)", 19, 9, 32, 24, 1, 255, 255, 255, 0, 8, 16, 2, 1, 0},
    {"VASK_16_low", "High Color (64k Colors, VASK Triple 60%)", 19, 8, 16, 16, 1, 31, 63, 31, 0, 5, 11, 1, 0, 0},
    {"VASK_16_lowest", "High Color (64k Colors, VASK Triple 15%)", 19, 6, 16, 16, 1, 31, 63, 31, 0, 5, 11, 2, 0, 0},
    {"VASK_16_low_lossy", "High Color (64k Colors, VASK Dual 60%)", 19, 7, 16, 16, 1, 31, 63, 31, 0, 5, 11, 1, 1, 0},
    {"VASK_16_lowest_lossy", "High Color (64k Colors, VASK Dual 15%)", 19, 5, 16, 16, 1, 31, 63, 31, 0, 5, 11, 2, 1, 0},
    {"best_quality_ZRLE", nullptr, 16, 3, 16, 16, 1, 31, 63, 31, 0, 5, 11, 0, 0, 0},
    {"best_quality_VASK", nullptr, 19, 8, 16, 16, 1, 31, 63, 31, 0, 5, 11, 1, 0, 0},
    {nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};
// clang-format on

void list_quality_presets(std::vector<std::map<std::string, std::string>>& out) {
    // Entries without a text, best_quality_ZRLE and best_quality_VASK, are left out of the list
    // but can still be chosen by name.
    out.clear();
    for (const quality_preset* p = quality_presets; p->name; ++p)
        if (p->text) out.push_back({{"id", p->name}, {"text", p->text}});
}

void decoder::set_quality_(const std::string& name) {
    TARQ_CHECK_ON(executor_.pair());
    TARQ_LOG(decoder_log, "pixel_req:%1%", name);
    // An empty name keeps the current settings and is not treated as an error.
    if (name.empty()) return;
    const quality_preset* p = quality_presets;
    // An unknown name stops at the closing entry, whose depth is 0. The check below relies on
    // that, so every named preset needs a depth other than 0.
    while (p->name && name != p->name)
        ++p;
    if (p->depth == 0) {
        TARQ_LOG(decoder_log, "invalid pixel format %1%", name);
        return;
    }
    PixelFormat pf;
    pf.bpp = static_cast<uint32_t>(p->bpp);
    pf.depth = static_cast<uint32_t>(p->depth);
    pf.big_endian = 0;
    pf.true_colour = static_cast<uint8_t>(p->true_colour);
    // Max and shift place each channel in the pixel: in ZRLE_16 green has max 63 and shift 5,
    // which is bits 5 to 10, between blue or red neighbours of 5 bits each.
    pf.red = {static_cast<uint32_t>(p->red_max), 0, static_cast<uint32_t>(p->red_shift), 0};
    pf.green = {static_cast<uint32_t>(p->green_max), 0, static_cast<uint32_t>(p->green_shift), 0};
    pf.blue = {static_cast<uint32_t>(p->blue_max), 0, static_cast<uint32_t>(p->blue_shift), 0};
    pf.set_channels();
    // Set ahead of the format comparison, because presets can share a pixel format and differ
    // here: VASK_24_low and VASK_24_low_lossy have equal formats but another lossy value. Without
    // a JPEG class, lossy_ is forced to 0.
    lossy_ = p->jpeg_class != 0 ? static_cast<uint32_t>(p->lossy) : 0;
    jpeg_class_ = static_cast<uint32_t>(p->jpeg_class);
    requested_encoding_ = p->encoding;
    if (pf == requested_format_) return;
    encoding_timer_.switch_state(p->level);
    requested_format_ = pf;
    TARQ_LOG(decoder_log, "requesting encoding format:");
    TARQ_LOG(decoder_log, "  BPP         : %1%", pf.bpp);
    TARQ_LOG(decoder_log, "  color depth : %1%", pf.depth);
    TARQ_LOG(decoder_log, "  enc         : %1%", encoding_name(p->encoding));
}

} // namespace vask
