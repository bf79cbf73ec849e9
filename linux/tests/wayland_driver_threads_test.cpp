// The Wayland driver's sink called from the streamer's threads while the
// encoder's thread grabs, and the driver going away while callbacks arrive.
#include <gtest/gtest.h>

#include "linux/linux_wayland_driver.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "foundation/testing/eventually.h"
#include "linux/tests/wayland_fixture.h"

namespace {

using vask::Rect;
using vask_linux::linux_wayland_driver;
using vask_linux_test::stand_in;

constexpr int rounds = 200;

// A frame of one colour, so a torn copy shows.
std::vector<uint8_t> uniform(const Rect& r, uint32_t colour) {
    std::vector<uint8_t> out(static_cast<std::size_t>(r.w) * r.h * 4);
    for (std::size_t i = 0; i < out.size(); i += 4)
        std::memcpy(out.data() + i, &colour, 4);
    return out;
}

bool is_uniform(vask_linux::linux_desktop_frame& f) {
    int32_t stride = 0;
    const uint8_t* px = f.buffer(stride);
    // Every row must match the first row, and the first row's pixels must match its first one;
    // together that makes all pixels equal. Only width * 4 bytes of a row are compared, not any
    // padding the stride adds.
    for (int32_t y = 0; y < f.frame_size.h; ++y)
        if (std::memcmp(px + static_cast<std::size_t>(y) * stride, px,
                        static_cast<std::size_t>(f.frame_size.w) * 4) != 0)
            return false;
    uint32_t first;
    std::memcpy(&first, px, 4);
    for (int32_t x = 0; x < f.frame_size.w; ++x)
        if (std::memcmp(px + static_cast<std::size_t>(x) * 4, &first, 4) != 0) return false;
    return true;
}

// No X server, so that only threads of the driver and the stand-in run.
class wayland_driver_threads : public vask_linux_test::wayland_fixture {
  protected:
    wayland_driver_threads() : wayland_fixture(false) {}
    void SetUp() override {
        wayland_fixture::SetUp();
        make();
    }
};

TEST_F(wayland_driver_threads, frames_from_the_streamer_thread_race_with_grabs) {
    const Rect desktop{0, 0, 48, 32};
    driver->open_device("");
    ASSERT_TRUE(stand_in().wait_running(5000));

    std::atomic<int> delivered{0};
    std::thread streamer_side([&] {
        for (int i = 0; i < rounds; ++i) {
            const bool ok = stand_in().on_run_thread(
                [&, i] {
                    // Rounds 0, 50, 100 and 150 also resend the records, so monitor lists arrive
                    // while grabs are running; the one in round 0 is needed before any grab can
                    // succeed.
                    if (i % 50 == 0) stand_in().send_monitors({{0, 0, 16, 32}, {16, 0, 32, 32}});
                    stand_in().send_frame(desktop, 4, uniform(desktop, 0xff000000u | (i + 1)));
                },
                5000);
            delivered += ok;
        }
    });
    for (int n = 0; delivered.load() < rounds; ++n) {
        // The button goes down and up on alternate passes while x sweeps 0 to 47, across both
        // monitors, so pointer calls overlap with frames arriving on the run thread.
        driver->mouse_event(static_cast<uint8_t>(n & 1), {n % 48, 3});
        if (driver->grab(0, desktop)) {
            ASSERT_TRUE(is_uniform(*driver->frame));
        }
    }
    streamer_side.join();
    EXPECT_EQ(delivered.load(), rounds);
    // The thread has ended, so no newer frame can come. This grab takes the last one if the loop
    // left it pending, which the check for colour 0xff000000 | 200 needs.
    driver->grab(0, desktop);
    ASSERT_TRUE(driver->frame);
    EXPECT_TRUE(is_uniform(*driver->frame));
    uint32_t last;
    int32_t stride = 0;
    std::memcpy(&last, driver->frame->buffer(stride), 4);
    EXPECT_EQ(last, 0xff000000u | rounds); // the latest frame wins

    driver->stop();
    EXPECT_TRUE(stand_in().wait_run_returned(5000));
}

TEST_F(wayland_driver_threads, the_driver_goes_while_callbacks_arrive) {
    XDG::IXDGStreamer* streamer = driver->streamer;
    streamer->hold(); // the streamer outlives the driver
    const Rect desktop{0, 0, 16, 16};
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::thread streamer_side([&] {
        while (!done) {
            stand_in().send_monitors({desktop});
            stand_in().send_frame(desktop, 4, uniform(desktop, 0xff00ff00u));
            stand_in().send_log("frame");
            ++sent;
        }
    });
    // Waits until callbacks are flowing, so that the reset falls among them.
    ASSERT_TRUE(tarq_test::eventually([&] { return sent.load() > 10; }));
    driver.reset();
    const int at_release = sent.load();
    // More than ten further rounds after the release show that late callbacks return and the
    // sending thread is not stuck on the driver that went.
    ASSERT_TRUE(tarq_test::eventually([&] { return sent.load() > at_release + 10; }));
    done = true;
    // The thread must end before unhold below, which gives back the last reference to the
    // streamer.
    streamer_side.join();
    EXPECT_EQ(stand_in().live_streamers(), 1);
    streamer->unhold();
}

} // namespace
