// vask::desktop_driver: what the encoder needs of a platform (capture,
// pointer and key injection, clipboard, monitor selection, application
// filtering hooks), the frame a grab returns and the small pieces drivers
// share: cursor normalisation and the local mouse history. A driver and its frames are used only on
// their encoder's thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "codec/common/change_tracker.h"
#include "codec/common/monitor_layout.h"
#include "codec/common/pixel_format.h"
#include "codec/common/rect.h"
#include "codec/common/region.h"
#include "codec/common/stream/mem_buf.h"
#include "codec/server/driver_settings.h"
#include "foundation/base/refcount.h"

namespace vask {

class ColorMap;

struct cursor_image {
    int32_t hot_x = 0;
    int32_t hot_y = 0;
    int32_t w = 0;
    int32_t h = 0;
    uint8_t empty = 1;
    mem_buf pixels; // w x h 32-bit pixels, alpha in the top byte
    mem_buf mask;   // h rows of (w + 7) / 8 bytes, most significant bit first

    // Drops nearly transparent pixels, crops to what is left (the built-in
    // arrow when nothing is), makes the rest opaque and rebuilds the mask.
    static void normalize(cursor_image& image, bool premultiply);
};

struct mouse_tracker {
    Point pos; // frame coordinates
    uint8_t pos_changed = 0;
    cursor_image cursor;
    uint8_t shape_changed = 0;
};

struct clipboard_tracker {
    std::string text;
    uint8_t changed = 0;
};

class desktop_frame : public tarq::refc_obj_class,
                      public change_tracker,
                      public mouse_tracker,
                      public clipboard_tracker {
  public:
    // Thrown by a grab instead of a frame: retry after delay ms, or pause the
    // stream at pause (-1: no pause).
    struct grab_error {
        int32_t delay = 0;
        int32_t pause = -1;
    };

    // Null: no focus rectangle.
    virtual const Rect* focus_rect() const { return nullptr; }
    // The pixels of the frame (frame_size, rows stride bytes apart); null for none.
    virtual const uint8_t* buffer(int32_t& stride) = 0;

    uint32_t desktop_driver_id = 0;
    Region selection;
    Size desktop_size{-1, -1}; // -1, -1: the frame is the whole desktop
    Size frame_size;
    Point frame_origin;
    PixelFormat pixel_format;
    const ColorMap* colour_map = nullptr;
    uint8_t whole_frame = 0;
    monitor_layout monitors;
    uint8_t monitors_changed = 0;
};

// Real local pointer moves: a spread of more than 50 pixels within 250 ms.
struct mouse_history {
    struct entry {
        uint32_t tick = 0;
        Point pos;
    };
    std::map<uint64_t, entry> entries;
    uint64_t next = 0;
    uint32_t last_move = 0;
    // No real move yet: the clock starts with the process, so last_move 0
    // alone would count as a move in its first seconds.
    uint8_t moved = 0;

    void add(const Point& pos, uint32_t tick);
    // A real move within the last 3000 ms of tarq::relative_time.
    bool moved_recently() const;
};

class desktop_driver : public tarq::refc_obj_class {
  public:
    desktop_driver() = default;
    ~desktop_driver() override = default;

    // Applies the monitor, window or region selection, then open_device.
    virtual void open();
    // Empty name: the whole desktop.
    virtual void open_device(const std::string& monitor) = 0;
    // The capture rectangle and, when asked, the pixel format of the frames.
    virtual bool get_info(Rect& rect, PixelFormat* format) = 0;
    virtual void stop() {}
    virtual void mouse_event(uint8_t buttons, const Point& pos) = 0;
    virtual void key_event(bool down, uint16_t kind, uint32_t key) = 0;
    virtual void clipboard_event(const std::string& text) = 0;
    virtual void clipboard_reset() {}
    // Takes new settings; a changed selection re-opens before the next grab.
    virtual void update(const driver_settings& settings);
    // Re-opens when asked to, then grab.
    virtual tarq::refc_obj<desktop_frame> grab_frame(uint32_t timeout_ms, const Rect& area);
    virtual tarq::refc_obj<desktop_frame> grab(uint32_t timeout_ms, const Rect& area) = 0;
    // The local user moved the pointer recently.
    virtual bool track_pointer() = 0;
    virtual void notify() {}
    virtual void slow_grab() {}
    virtual void pixel_format_changed() {}
    virtual bool allowed_app_active() { return true; }
    virtual bool allowed_app_at(const Point& press, const Point& release);
    virtual int32_t raise_allowed_app(int32_t count);
    // The names of the monitors in the order select_monitor indexes them.
    virtual std::vector<std::string> monitor_names() { return {}; }

    void add_mouse(const Point& pos, uint32_t tick) { mouse.add(pos, tick); }

    driver_settings settings;
    uint8_t opened = 0;
    uint8_t reopen = 0;
    uint8_t display_changed = 0;
    uint8_t reposition = 0;
    uint8_t monitor_locked = 0;
    uint8_t window_locked = 0;
    uint8_t region_locked = 0;
    mouse_history mouse;
};

} // namespace vask
