// The Wayland capture driver against the stand-in streamer library: loading,
// holds, frames and their fit, monitor records, the stream selection, pointer
// mapping to evdev codes, cancellation and the end of streaming.
#include <gtest/gtest.h>

#include "linux/alloc_desktop_driver.h"
#include "linux/linux_wayland_driver.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/base/exception.h"
#include "foundation/testing/eventually.h"
#include "linux/tests/wayland_fixture.h"

namespace {

using vask::Rect;
using vask_linux::linux_wayland_driver;
using vask_linux_test::stand_in;
using vask_linux_test::streamer_call;

// Pixels of a test picture: never zero, different at every position.
uint32_t pattern(int32_t x, int32_t y, uint32_t seed) {
    // The top byte is always 0xff and bit 0 always 1, so no pixel can be mistaken for the zero of
    // a blank one. The unsigned casts let a negative coordinate wrap, which the frame at y = -1
    // relies on. For example pattern(1, 0, 1) is 7 + 1 = 8, then 9 with the low bit set, giving
    // 0xff000009.
    return 0xff000000u |
           ((static_cast<uint32_t>(x) * 7 + static_cast<uint32_t>(y) * 131 + seed) & 0xffffff) | 1;
}

// Colours depend on the desktop position, r.x + x and r.y + y, not on the place within the buffer.
// A frame of one monitor therefore holds the same pixels as that part of a whole-desktop picture
// with the same seed, and a copy to the wrong offset shows up.
std::vector<uint8_t> picture(const Rect& r, uint32_t seed, int32_t bytes_per_pixel = 4) {
    // Never empty, so an empty frame still hands over a pointer.
    std::vector<uint8_t> out(
        std::max<std::size_t>(static_cast<std::size_t>(r.w) * r.h * bytes_per_pixel, 4));
    for (int32_t y = 0; y < r.h; ++y)
        for (int32_t x = 0; x < r.w; ++x) {
            const uint32_t v = pattern(r.x + x, r.y + y, seed);
            // Copies at most four bytes per pixel. With 3 the last byte of the value is dropped,
            // with 8 the second half of each pixel stays zero from the vector's construction.
            std::memcpy(out.data() + (static_cast<std::size_t>(y) * r.w + x) * bytes_per_pixel, &v,
                        std::min(bytes_per_pixel, 4));
        }
    return out;
}

uint32_t pixel_at(vask_linux::linux_desktop_frame& f, int32_t x, int32_t y) {
    int32_t stride = 0;
    const uint8_t* px = f.buffer(stride);
    uint32_t v;
    std::memcpy(&v, px + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4, 4);
    return v;
}

// Pixels of the frame (at desktop position `origin`) that differ from the
// picture in `r`, or, outside `r`, are not zero.
int64_t wrong_pixels(vask_linux::linux_desktop_frame& f, const vask::Point& origin, const Rect& r,
                     uint32_t seed) {
    int64_t wrong = 0;
    for (int32_t y = 0; y < f.frame_size.h; ++y)
        for (int32_t x = 0; x < f.frame_size.w; ++x) {
            const vask::Point p{origin.x + x, origin.y + y};
            // Left and top edges belong to r, right and bottom do not. With r = {64, 0, 32, 48}
            // the columns 64 to 95 are inside and 96 is not.
            const bool in = p.x >= r.x && p.x < r.x + r.w && p.y >= r.y && p.y < r.y + r.h;
            wrong += pixel_at(f, x, y) != (in ? pattern(p.x, p.y, seed) : 0u);
        }
    return wrong;
}

const vask::Region& changed_of(vask_linux::linux_desktop_frame& f) {
    return static_cast<vask::change_tracker&>(f).changed();
}

int count_calls(const std::string& op) {
    int n = 0;
    for (const streamer_call& c : stand_in().calls())
        n += c.op == op;
    return n;
}

std::vector<streamer_call> calls_of(const std::string& op) {
    std::vector<streamer_call> out;
    for (const streamer_call& c : stand_in().calls())
        if (c.op == op) out.push_back(c);
    return out;
}

class wayland_driver : public vask_linux_test::wayland_fixture {
  protected:
    // Returns the driver's current frame whether or not this grab took a new one, so a test can
    // check that the old image stayed. The driver's frame must exist by then; tests expecting none
    // call driver->grab directly. The default area is larger than the captures used with it, so it
    // never makes a frame unfit.
    vask_linux::linux_desktop_frame& grab(const Rect& area = {0, 0, 100000, 100000}) {
        driver->grab(0, area);
        return *driver->frame;
    }
};

TEST_F(wayland_driver, no_streamer_fails_the_creation) {
    stand_in().refuse_streamer(true);
    try {
        vask_linux::alloc_desktop_driver(tarq::inline_executor());
        FAIL() << "no exception";
    } catch (const tarq::exception& e) {
        EXPECT_STREQ(e.what(), ":Error in 'alloc_desktop_driver'");
    }
    EXPECT_EQ(count_calls("alloc"), 1);
    EXPECT_EQ(stand_in().live_streamers(), 0);
}

TEST_F(wayland_driver, alloc_desktop_driver_builds_it_and_holds_are_given_back) {
    tarq_test::log_capture log;
    tarq::refc_obj<vask::desktop_driver> d =
        vask_linux::alloc_desktop_driver(tarq::inline_executor());
    EXPECT_TRUE(vask_linux_test::logged(log, "linux_driver: using wayland driver"));
    EXPECT_TRUE(vask_linux_test::logged(log, "wayland_driver: try to load library /"));
    EXPECT_TRUE(vask_linux_test::logged(log, "wayland_driver: library /"));
    ASSERT_NE(dynamic_cast<linux_wayland_driver*>(d.raw()), nullptr);
    EXPECT_GE(stand_in().holds(), 1);
    EXPECT_EQ(stand_in().live_streamers(), 1);
    vask::Rect r;
    EXPECT_TRUE(d->get_info(r, nullptr));
    // Before any monitor records arrive the driver reports a 1x1 rectangle at the origin, not an
    // empty one.
    EXPECT_EQ((std::vector<int32_t>{r.x, r.y, r.w, r.h}), (std::vector<int32_t>{0, 0, 1, 1}));
    d.reset();
    EXPECT_EQ(stand_in().live_streamers(), 0);
    EXPECT_EQ(count_calls("hold"), count_calls("unhold"));
    EXPECT_TRUE(vask_linux_test::logged(log, "wayland_driver: sink destroy"));
}

TEST_F(wayland_driver, grab_waits_for_a_frame_and_the_monitor_list) {
    make();
    EXPECT_FALSE(driver->grab(0, {0, 0, 100, 100}));
    stand_in().send_frame({0, 0, 64, 32}, 4, picture({0, 0, 64, 32}, 1));
    EXPECT_FALSE(driver->grab(0, {0, 0, 100, 100})); // no monitors yet
    // The frame sent earlier is still pending after the refused grab, so the records alone are
    // enough for the next grab to succeed. No second frame is sent.
    stand_in().send_monitors({{0, 0, 64, 32}});
    ASSERT_TRUE(driver->grab(0, {0, 0, 100, 100}));
    EXPECT_EQ(wrong_pixels(*driver->frame, {0, 0}, {0, 0, 64, 32}, 1), 0);
}

TEST_F(wayland_driver, whole_desktop_frames_are_copied_into_place) {
    make();
    stand_in().send_monitors({{0, 0, 64, 32}, {64, 0, 32, 48}});
    EXPECT_EQ(driver->conf.wayland_records.at(0)[0], 0xA5A50000u); // stored as received

    // The union of the two monitors: 64 + 32 = 96 wide and max(32, 48) = 48 high. The strip under
    // the first monitor belongs to no monitor but is part of the frame.
    const Rect desktop{0, 0, 96, 48};
    stand_in().send_frame(desktop, 4, picture(desktop, 1));
    auto& f = grab();
    ASSERT_EQ(driver->conf.monitors.size(), 2u);
    EXPECT_EQ(driver->conf.monitors[1].name, "1");
    EXPECT_EQ(f.frame_size, (vask::Size{96, 48}));
    EXPECT_EQ(f.desktop_driver_id, 6u);
    EXPECT_EQ(wrong_pixels(f, {0, 0}, desktop, 1), 0);
    EXPECT_EQ(changed_of(f).bounding_rect().w, 96);
    ASSERT_EQ(f.monitors.monitors.size(), 2u);
    EXPECT_TRUE(f.monitors.monitors[0].selected && f.monitors.monitors[1].selected);
    EXPECT_EQ(f.monitors.names, (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(f.monitors_changed, 1);
    // The first grab selects the stream even though nothing was chosen; -1 stands for the whole
    // desktop. prepare_select is not called for it.
    EXPECT_EQ(calls_of("select_stream"), (std::vector<streamer_call>{{"select_stream", {-1}}}));
    EXPECT_EQ(count_calls("prepare_select"), 0);

    // Nothing new: the image stays, nothing changed.
    grab();
    EXPECT_FALSE(changed_of(f).has_rects());
    EXPECT_EQ(wrong_pixels(f, {0, 0}, desktop, 1), 0);

    // A frame of the second monitor alone lands at its place; the rest is blank.
    const Rect second{64, 0, 32, 48};
    stand_in().send_frame(second, 4, picture(second, 2));
    grab();
    // Zero wrong pixels here also means that the first picture is gone: wrong_pixels expects zeros
    // outside the second monitor, and pattern never yields zero.
    EXPECT_EQ(wrong_pixels(f, {0, 0}, second, 2), 0);
    EXPECT_EQ(count_calls("select_stream"), 1);
}

// A frame that does not fit is not copied, stays pending, and the image
// shown before stays as it was (the buffers are not blanked for nothing).
TEST_F(wayland_driver, frames_that_do_not_fit_are_skipped) {
    // Each row gives a frame or an area that does not suit the 96x48 capture. 80 + 32 = 112 runs
    // past the right edge, and an area of 95x48 is one column short. The 8-byte row is as long in
    // bytes as a good one, 48 * 8 = 96 * 4 = 384, so a check of row bytes alone would accept it.
    struct row {
        const char* what;
        Rect rect;
        int32_t bytes_per_pixel;
        Rect area;
    } const rows[] = {
        {"3 bytes per pixel", {0, 0, 96, 48}, 3, {0, 0, 96, 48}},
        {"8 bytes per pixel", {0, 0, 48, 48}, 8, {0, 0, 96, 48}},
        {"wider than the capture", {0, 0, 97, 48}, 4, {0, 0, 200, 200}},
        {"right of the capture", {80, 0, 32, 48}, 4, {0, 0, 200, 200}},
        {"above the capture", {0, -1, 96, 48}, 4, {0, 0, 200, 200}},
        {"empty", {0, 0, 0, 0}, 4, {0, 0, 200, 200}},
        {"grab area narrower", {0, 0, 96, 48}, 4, {0, 0, 95, 48}},
        {"grab area lower", {0, 0, 96, 48}, 4, {0, 0, 96, 47}},
    };
    make();
    stand_in().send_monitors({{0, 0, 64, 32}, {64, 0, 32, 48}});
    const Rect desktop{0, 0, 96, 48};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Replaces the unfit frame still pending from the row before, so every row starts from a
        // good picture.
        stand_in().send_frame(desktop, 4, picture(desktop, 1));
        auto& f = grab();
        ASSERT_EQ(wrong_pixels(f, {0, 0}, desktop, 1), 0);

        stand_in().send_frame(r.rect, r.bytes_per_pixel, picture(r.rect, 5, r.bytes_per_pixel));
        grab(r.area);
        EXPECT_FALSE(changed_of(f).has_rects());
        EXPECT_EQ(wrong_pixels(f, {0, 0}, desktop, 1), 0);
        EXPECT_NE(driver->frame_data, nullptr); // still pending
    }
    // A pending frame is taken by the next grab that it fits.
    stand_in().send_frame(desktop, 4, picture(desktop, 9));
    // 10x10 is too small for the 96x48 frame, so this grab leaves it pending; the second one, with
    // the default area, takes the same frame without another being sent.
    grab({0, 0, 10, 10});
    auto& f = grab();
    EXPECT_EQ(wrong_pixels(f, {0, 0}, desktop, 9), 0);
    EXPECT_EQ(driver->frame_data, nullptr);
}

// Monitor geometry from the streamer sizes the frame's buffers; a stream one
// row high but 2^26 pixels wide would want 8 GiB for each.
TEST_F(wayland_driver, a_capture_area_too_large_to_buffer_makes_no_frame) {
    make();
    stand_in().send_monitors({{0, 0, 1 << 26, 1}});
    // The streamed frame is a single pixel, so the size that is refused can only come from the
    // monitor record.
    stand_in().send_frame({0, 0, 1, 1}, 4, picture({0, 0, 1, 1}, 1));
    EXPECT_THROW(driver->grab(0, {0, 0, 1, 1}), tarq::exception);
    EXPECT_FALSE(driver->frame);
}

TEST_F(wayland_driver, a_selected_monitor_is_applied_once_on_the_next_grab) {
    make();
    stand_in().send_monitors({{0, 0, 64, 32}, {64, 0, 32, 48}});
    stand_in().send_frame({0, 0, 96, 48}, 4, picture({0, 0, 96, 48}, 1));
    grab();
    stand_in().clear_calls();

    driver->settings.select_monitor = 1;
    EXPECT_EQ(count_calls("select_stream"), 0); // nothing before a frame is pending
    const Rect second{64, 0, 32, 48};
    stand_in().send_frame(second, 4, picture(second, 3));
    auto& f = grab();
    // Comparing the whole call list fixes the order: prepare_select comes before select_stream.
    // The stream index is the monitor's index, here 1.
    EXPECT_EQ(stand_in().calls(),
              (std::vector<streamer_call>{{"prepare_select", {-1}}, {"select_stream", {1}}}));
    vask::Rect r;
    driver->get_info(r, nullptr);
    EXPECT_EQ((std::vector<int32_t>{r.x, r.y, r.w, r.h}), (std::vector<int32_t>{64, 0, 32, 48}));
    EXPECT_EQ(f.frame_size, (vask::Size{32, 48}));
    EXPECT_EQ(wrong_pixels(f, {64, 0}, second, 3), 0);
    ASSERT_EQ(f.monitors.monitors.size(), 2u);
    EXPECT_FALSE(f.monitors.monitors[0].selected);
    EXPECT_TRUE(f.monitors.monitors[1].selected);

    // The same selection is not sent again; a frame of another stream is not taken.
    stand_in().clear_calls();
    // Same size as the selected stream, but at x = 0 instead of 64, so it lies outside the
    // capture. Size alone is not enough for a frame to be taken.
    stand_in().send_frame({0, 0, 32, 48}, 4, picture({0, 0, 32, 48}, 4));
    grab();
    EXPECT_TRUE(stand_in().calls().empty());
    EXPECT_EQ(wrong_pixels(f, {64, 0}, second, 3), 0);

    // An index past the streams captures the whole desktop.
    driver->settings.select_monitor = 5;
    // An index of 5 with two monitors falls back to -1, and the full 96x48 frame fits again. It
    // also replaces the unfit frame left pending above.
    stand_in().send_frame({0, 0, 96, 48}, 4, picture({0, 0, 96, 48}, 6));
    auto& whole = grab();
    EXPECT_EQ(calls_of("select_stream"), (std::vector<streamer_call>{{"select_stream", {-1}}}));
    EXPECT_EQ(wrong_pixels(whole, {0, 0}, {0, 0, 96, 48}, 6), 0);
}

TEST_F(wayland_driver, monitors_follow_the_records) {
    make();
    stand_in().send_monitors({{0, 0, 64, 32}});
    stand_in().send_frame({0, 0, 64, 32}, 4, picture({0, 0, 64, 32}, 1));
    grab();
    stand_in().clear_calls();

    // The bounds are the union: right edges 40, 80 and 96, bottom edges 40, 8 + 32 = 40 and 16,
    // giving 96x40. The frame sent next has just that size.
    const std::vector<Rect> next{{0, 0, 40, 40}, {40, 8, 40, 32}, {80, 0, 16, 16}};
    stand_in().send_monitors(next);
    stand_in().send_frame({0, 0, 96, 40}, 4, picture({0, 0, 96, 40}, 2));
    auto& f = grab();
    ASSERT_EQ(driver->conf.monitors.size(), 3u);
    for (std::size_t i = 0; i < next.size(); ++i) {
        const Rect& m = driver->conf.monitors[i].rect;
        EXPECT_EQ((std::vector<int32_t>{m.x, m.y, m.w, m.h}),
                  (std::vector<int32_t>{next[i].x, next[i].y, next[i].w, next[i].h}));
        EXPECT_EQ(driver->conf.monitors[i].name, std::to_string(i));
    }
    EXPECT_EQ(driver->conf.bounds.w, 96);
    EXPECT_EQ(driver->conf.bounds.h, 40);
    EXPECT_EQ(f.frame_size, (vask::Size{96, 40}));
    EXPECT_EQ(f.monitors_changed, 1);
    EXPECT_EQ(f.monitors.monitors.size(), 3u);
    // The selection itself did not change, yet the new records make the driver select the stream
    // again, once.
    EXPECT_EQ(count_calls("select_stream"), 1);
    EXPECT_EQ(wrong_pixels(f, {0, 0}, {0, 0, 96, 40}, 2), 0);
}

TEST_F(wayland_driver, pointer_events_map_to_streams_and_evdev_codes) {
    struct row {
        int32_t selected;
        vask::Point pos;
        uint8_t buttons;
        std::vector<streamer_call> expected;
    };
    auto p = [](int32_t motion, int32_t code, int32_t released, int32_t x, int32_t y,
                int32_t stream) {
        return streamer_call{"pointer", {motion, code, released, x, y, stream}};
    };
    // The rows share one driver, so each row's expected calls follow from the buttons and position
    // of the row before, and the order matters. Changed buttons come lowest bit first: going from
    // 2 to 4 releases 0x112, then presses 0x111. Without a selection 1930,20 falls into the second
    // monitor and becomes 1930 - 1920 = 10 on stream 1; with stream 1 selected 10,20 is taken as
    // already relative to it.
    const std::vector<row> rows = {
        {-1, {10, 20}, 0, {p(1, 0, 0, 10, 20, 0)}},
        {-1, {10, 20}, 1, {p(0, 0, 0, 10, 20, 0), p(0, 0x110, 0, 10, 20, 0)}},
        {-1, {1930, 20}, 0, {p(1, 0, 0, 10, 20, 1), p(0, 0x110, 1, 10, 20, 1)}},
        {1, {10, 20}, 2, {p(1, 0, 0, 10, 20, 1), p(0, 0x112, 0, 10, 20, 1)}},
        {1,
         {10, 20},
         4,
         {p(0, 0, 0, 10, 20, 1), p(0, 0x112, 1, 10, 20, 1), p(0, 0x111, 0, 10, 20, 1)}},
        {0, {5, 6}, 8, {p(1, 0, 0, 5, 6, 0), p(0, 0x111, 1, 5, 6, 0), p(0, 6, 0, 5, 6, 0)}},
        {0, {5, 6}, 16, {p(0, 0, 0, 5, 6, 0), p(0, 6, 1, 5, 6, 0), p(0, 8, 0, 5, 6, 0)}},
        {-1,
         {5000, -3},
         0,
         {p(1, 0, 0, 5000, -3, 0), p(0, 8, 1, 5000, -3, 0)}}, // outside: unchanged
    };
    make();
    stand_in().send_monitors({{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}});
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::Message()
                     << r.pos.x << "," << r.pos.y << " buttons " << int{r.buttons});
        stand_in().clear_calls();
        driver->stream_index = r.selected;
        driver->mouse_event(r.buttons, r.pos);
        EXPECT_EQ(stand_in().calls(), r.expected);
    }
}

TEST_F(wayland_driver, held_buttons_are_released_through_the_streamer) {
    make();
    stand_in().send_monitors({{0, 0, 100, 100}});
    // Buttons 1 and 4 are held at 3,4. Destroying the driver acts like an event with no buttons at
    // that same position: no motion, then a release for each held button.
    driver->mouse_event(1 | 4, {3, 4});
    stand_in().clear_calls();
    driver.reset();
    const auto pointer = calls_of("pointer");
    EXPECT_EQ(pointer, (std::vector<streamer_call>{{"pointer", {0, 0, 0, 3, 4, 0}},
                                                   {"pointer", {0, 0x110, 1, 3, 4, 0}},
                                                   {"pointer", {0, 0x111, 1, 3, 4, 0}}}));
}

TEST_F(wayland_driver, pointer_position_is_the_streamers) {
    make();
    stand_in().set_pointer_position(123, -4);
    const vask::Point p = driver->pointer_position();
    EXPECT_EQ(p.x, 123);
    EXPECT_EQ(p.y, -4);
}

TEST_F(wayland_driver, a_cancelled_stream_fails_every_grab) {
    make();
    stand_in().send_monitors({{0, 0, 8, 8}});
    {
        tarq_test::log_capture log;
        stand_in().send_log("a line from the streamer");
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"wayland_driver: a line from the streamer"});
    }
    stand_in().send_cancelled();
    // Two rounds, because the first exception must not use up the cancelled state.
    for (int i = 0; i < 2; ++i)
        try {
            driver->grab(0, {0, 0, 8, 8});
            FAIL() << "no exception";
        } catch (const tarq::exception& e) {
            EXPECT_STREQ(e.what(), "pipewire streaming was canceled by client");
        }
}

TEST_F(wayland_driver, streaming_runs_on_the_pool_until_it_ends) {
    make();
    driver->open_device("");
    driver->open_device("ignored");
    ASSERT_TRUE(stand_in().wait_running(5000));
    EXPECT_EQ(count_calls("run"), 1);
    stand_in().send_monitors({{0, 0, 16, 16}});

    // Frames delivered on the streamer's own thread arrive too.
    ASSERT_TRUE(stand_in().on_run_thread(
        [] {
            stand_in().send_frame({0, 0, 16, 16}, 4, picture({0, 0, 16, 16}, 1));
        },
        5000));
    EXPECT_EQ(wrong_pixels(grab(), {0, 0}, {0, 0, 16, 16}, 1), 0);

    // A frame not taken before the stream ends is dropped (its pixels are gone).
    stand_in().send_frame({0, 0, 16, 16}, 4, picture({0, 0, 16, 16}, 2));
    stand_in().end_run();
    ASSERT_TRUE(stand_in().wait_run_returned(5000));
    // stop may be recorded a little after run has returned, so the test waits for it instead of
    // checking at once.
    ASSERT_TRUE(tarq_test::eventually([&] { return count_calls("stop") == 1; }));
    EXPECT_FALSE(driver->streaming);
    auto& f = grab();
    // Seed 1 is the picture taken before the end; seed 2 was pending and must not appear.
    EXPECT_EQ(wrong_pixels(f, {0, 0}, {0, 0, 16, 16}, 1), 0);
    stand_in().send_frame({0, 0, 16, 16}, 4, picture({0, 0, 16, 16}, 3));
    EXPECT_EQ(driver->frame_data, nullptr);
}

TEST_F(wayland_driver, stop_ends_the_main_loop_and_drops_the_pending_frame) {
    make();
    stand_in().send_monitors({{0, 0, 16, 16}});
    driver->open_device("");
    ASSERT_TRUE(stand_in().wait_running(5000));
    stand_in().send_frame({0, 0, 16, 16}, 4, picture({0, 0, 16, 16}, 1));
    driver->stop();
    ASSERT_TRUE(stand_in().wait_run_returned(5000));
    EXPECT_FALSE(driver->grab(0, {0, 0, 16, 16})); // no frame was ever taken
    // The main loop still holds the driver until it has given everything back.
    driver.reset();
    EXPECT_TRUE(tarq_test::eventually([] { return stand_in().live_streamers() == 0; }));
    EXPECT_EQ(count_calls("hold"), count_calls("unhold"));
}

// The streamer may outlive the driver; its late callbacks reach nothing.
TEST_F(wayland_driver, callbacks_after_the_driver_went_do_nothing) {
    make();
    XDG::IXDGStreamer* streamer = driver->streamer;
    // The test's own hold keeps the streamer alive past the driver, so the callbacks below still
    // have a streamer to come from. It has to be taken before reset, while the driver still holds
    // the streamer too.
    streamer->hold();
    driver.reset();
    EXPECT_EQ(stand_in().live_streamers(), 1);
    stand_in().send_monitors({{0, 0, 16, 16}});
    stand_in().send_frame({0, 0, 16, 16}, 4, picture({0, 0, 16, 16}, 1));
    stand_in().send_cancelled();
    stand_in().send_log("late");
    streamer->unhold();
    EXPECT_EQ(stand_in().live_streamers(), 0);
}

// The keyboard handler bound to the streamer sends evdev codes.
TEST_F(wayland_driver, keys_go_to_the_streamer_as_evdev_codes) {
    make();
    driver->key_event(true, 0, 'a'); // keycode 38 on Xvfb's default map
    driver->key_event(false, 0, 'a');
    // X keycodes are 8 above the evdev codes, so keycode 38 arrives as 30. The second argument is
    // 1 for the press and 0 for the release.
    EXPECT_EQ(calls_of("key"),
              (std::vector<streamer_call>{{"key", {30, 1, 1}}, {"key", {30, 0, 1}}}));
}

} // namespace
