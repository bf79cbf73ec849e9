// vask::whiteboard_driver_common: the platform-independent whiteboard. It
// turns the viewer's pointer events into timed lines and markers, expires
// them, and replays what changed through the drawing calls a platform
// implements. Not locked: one thread at a time calls it.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "codec/common/rect.h"
#include "codec/server/whiteboard_driver.h"

namespace vask {

struct whiteboard_segment {
    Point from;
    Point to;
};

enum class whiteboard_kind : uint8_t { line = 0, marker = 1 };

struct whiteboard_item {
    whiteboard_kind kind = whiteboard_kind::line;
    int64_t time = 0; // seconds, of the last change
    Point point;      // the marker's position, or where the line started
    std::vector<whiteboard_segment> segments;
};

// The older model: the newest point of an item is at the back.
struct legacy_item {
    whiteboard_kind kind = whiteboard_kind::line;
    int64_t time = 0;
    std::deque<Point> points;
};

class whiteboard_driver_common : public whiteboard_driver {
  public:
    // Pointer-event buttons.
    static constexpr uint8_t button_clear = 0x40;
    static constexpr uint8_t button_marker = 0x80;

    explicit whiteboard_driver_common(bool local);

    void display_changed() override {}
    void set_local_tool(uint8_t buttons) override;
    void pointer_event(uint8_t buttons, const Point& point) override;
    void set_timeout(int32_t seconds) override { timeout_ = seconds; }
    void stop() override {}
    bool is_supported() override { return true; }

    virtual void draw();
    // Seconds of the system clock.
    virtual int64_t now();

    // Removes what is older than the time-out and redraws the rest; the
    // platform's timer calls it.
    void expire();

  protected:
    virtual void prepare() = 0;
    virtual void finalize() = 0;
    virtual void clear() = 0;
    virtual void pointer(const Point& point) = 0;
    virtual void line(const Point& from, const Point& to) = 0;
    virtual void hide() = 0;
    virtual void show() = 0;
    virtual void start_timer() = 0;

    bool local() const { return local_; }
    int32_t timeout() const { return timeout_; }

    // Set by the platform while its timer runs.
    bool timer_ = false;

  private:
    int32_t draw_item(const whiteboard_item& item, int32_t limit);
    void draw_legacy(const legacy_item& item, bool incremental);
    bool stale(int64_t time, int64_t now) const;

    std::vector<whiteboard_item> items_;
    std::deque<legacy_item> legacy_items_; // newest first
    int32_t timeout_ = 10;
    bool local_;
    uint8_t tool_ = 0;
    bool incremental_ = false;
    int32_t pending_ = 0;
    bool clear_requested_ = false;
    uint8_t prev_buttons_ = 0;
    Point prev_point_{0, 0};
};

} // namespace vask
