// vask::pixel_translator: converts rectangles of pixels from the format a
// frame is grabbed in to the format the client asked for, through lookup
// tables chosen once per format pair. vask::ColorCube is the 6 x 6 x 6
// palette used when true colour has to be shown on an 8-bit palette client.
// A translator belongs to its encoder and is used on that encoder's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/common/messages.h"
#include "codec/common/pixel_format.h"
#include "codec/common/rect.h"

namespace vask {

class ColorMap {
  public:
    virtual ~ColorMap() = default;
    // The colour of a palette index as 16-bit intensities; nothing is written
    // for an index outside the map.
    virtual void lookup(uint32_t index, uint16_t& r, uint16_t& g, uint16_t& b) const = 0;
};

class ColorCube : public ColorMap {
  public:
    // A null table: an owned identity table 0, 1, 2, ... Counts below 1 are taken as 1.
    ColorCube(uint32_t nr, uint32_t ng, uint32_t nb, const uint32_t* table = nullptr);

    uint32_t size() const { return nr_ * ng_ * nb_; }
    uint32_t index(uint32_t r, uint32_t g, uint32_t b) const {
        return table_[(r * ng_ + g) * nb_ + b];
    }
    void lookup(uint32_t index, uint16_t& r, uint16_t& g, uint16_t& b) const override;

    uint32_t count_red() const { return nr_; }
    uint32_t count_green() const { return ng_; }
    uint32_t count_blue() const { return nb_; }
    const uint32_t* table() const { return table_; }

  private:
    uint32_t nr_;
    uint32_t ng_;
    uint32_t nb_;
    std::vector<uint32_t> owned_;
    const uint32_t* table_;
};

class pixel_translator {
  public:
    // Arguments: table, in format, first in pixel, in stride (pixels), out
    // format, first out pixel, out stride (pixels), size.
    using transform_fn = void (*)(const void* table, const PixelFormat& in, const uint8_t* src,
                                  std::ptrdiff_t src_stride, const PixelFormat& out, uint8_t* dst,
                                  std::ptrdiff_t dst_stride, Size size);

    pixel_translator() = default;
    pixel_translator(const pixel_translator&) = delete;
    pixel_translator& operator=(const pixel_translator&) = delete;

    // Chooses the transform and builds its table. Throws tarq::exception "bpp
    // in not 8, 16 or 32", "bpp out not 8, 16 or 32", "outPF has color map but
    // not 8bpp", "inPF has colorMap but not 8bpp", "inPF is not native endian"
    // or "invalid pixel format" (a shift of the bit count or more, a maximum
    // of 0); the translator is then left without a transform.
    void init(const PixelFormat& in, const ColorMap* in_map, const PixelFormat& out,
              const ColorCube* out_map);

    // The rect's pixels, read from `src` at the rect's position, go to `dst`
    // from its first byte on. Strides are in bytes. Without a transform throws
    // the null-reference failure.
    void translate_rect(const uint8_t* src, std::ptrdiff_t src_stride, const Rect& rect,
                        uint8_t* dst, std::ptrdiff_t dst_stride) const;
    // A whole image: dst_row_bytes / out bytes per pixel wide, pixel_count /
    // width high, packed in the output.
    void translate_buffer(const uint8_t* src, std::ptrdiff_t src_stride, uint8_t* dst,
                          std::size_t dst_row_bytes, std::size_t pixel_count) const;

    // Frees the table and the pending colour map; init is needed again.
    void release();

    bool ready() const { return transform_ != nullptr; }
    transform_fn transform() const { return transform_; }
    const PixelFormat& in_format() const { return in_; }
    const PixelFormat& out_format() const { return out_; }
    // The SetColourMapEntries the encoder is to send, once; null when none.
    std::unique_ptr<color_map_entries> take_pending_colour_map() { return std::move(pending_); }
    const color_map_entries* pending_colour_map() const { return pending_.get(); }

  private:
    PixelFormat in_;
    PixelFormat out_;
    std::vector<uint32_t> table_; // u32 words, so every entry type is aligned
    transform_fn transform_ = nullptr;
    const ColorCube* out_map_ = nullptr;
    // 16-bit input goes through one 65,536-entry table unless this is set;
    // nothing in the system sets it.
    bool prefer_three_tables_ = false;
    std::unique_ptr<color_map_entries> pending_;
};

// The 8-8-8 to 5-6-5 row conversion behind the translator's fast path, for
// tests and benchmarks: n pixels, SSE2 once dst is 16-byte aligned.
void convert_888_to_565(const uint32_t* src, uint16_t* dst, std::size_t n);

} // namespace vask
