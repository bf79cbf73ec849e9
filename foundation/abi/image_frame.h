// The host's image frames: the picture of a viewed desktop that the decoder
// draws into and hands over for presentation, and the callback by which the
// host reports a presented frame. Slots are in the fixed order the host
// expects; pixels are 32-bit 0xAARRGGBB values.
#pragma once

#include <cstdint>

#include "foundation/abi/abi_geometry.h"
#include "foundation/base/refcount.h"

namespace tarq_abi {

struct frame_size {
    int32_t w = 0;
    int32_t h = 0;

    friend bool operator==(const frame_size&, const frame_size&) = default;
};

struct cursor_hotspot {
    int32_t x = 0;
    int32_t y = 0;
};

// Slots 0 add_ref, 1 release (the root), 2 presented, 3 and 4 the destructor.
class image_frame_presented : public refc_obj_class {
  public:
    // The host calls it once the frame is on screen, on any thread.
    virtual void presented() = 0;

  protected:
    virtual ~image_frame_presented() = default;
};

// Frame versions the decoder tells apart.
inline constexpr uint32_t frame_version_flag = 3;         // set_flag exists
inline constexpr uint32_t frame_version_cursor = 4;       // the host draws the cursor
inline constexpr uint32_t frame_version_input_method = 6; // input_method_changed exists

class image_frame_ifc : public refc_obj_class {
  public:
    virtual uint32_t version() = 0;                           // 2
    virtual void close() = 0;                                 // 3
    virtual void fill(const Rect& rect, uint32_t colour) = 0; // 4
    // rect.h rows of rect.w pixels from source, rows stride bytes apart.
    virtual void write_pixels(const Rect& rect, const void* source, int32_t stride) = 0; // 5
    // Moves the picture at source to rect (the areas may overlap).
    virtual void copy_rect(const Rect& target, const Point& source) = 0; // 6
    // The same rectangle of another frame of the same size.
    virtual void copy_from(const Rect& rect, image_frame_ifc* other) = 0;         // 7
    virtual void reserved_8() {}                                                  // 8
    virtual frame_size size() = 0;                                                // 9
    virtual void read_pixels(const Rect& rect, void* target, int32_t stride) = 0; // 10
    virtual void set_flag(bool on) = 0;                                           // 11
    // size.w x size.h pixels, packed.
    virtual void set_cursor(const frame_size& size, const cursor_hotspot& hotspot,
                            const uint32_t* pixels) = 0; // 12
    // The host takes its own reference to the callback.
    virtual void present(image_frame_presented* callback) = 0; // 13
    virtual void input_method_changed() = 0;                   // 14

  protected:
    ~image_frame_ifc() = default;
};

} // namespace tarq_abi
