// Test fixture of the Wayland driver tests: a Wayland session as the driver
// sees it (WAYLAND_DISPLAY, the streaming flag), a private X server for the
// parts of the driver base that use X, and the stand-in streamer reset.
// Include after <gtest/gtest.h>.
#pragma once

#include <cstdlib>
#include <optional>

#include <string>

#include "foundation/flag/testing/scoped_flag.h"
#include "foundation/testing/eventually.h"
#include "foundation/testing/log_capture.h"
#include "linux/linux_wayland_driver.h"
#include "linux/testing/x_test_util.h"
#include "linux/tests/xdg_streamer_stand_in.h"

namespace vask_linux_test {

// A captured line that begins with `start`.
inline bool logged(const tarq_test::log_capture& log, const std::string& start) {
    for (const std::string& line : log.lines())
        if (line.rfind(start, 0) == 0) return true;
    return false;
}

class wayland_fixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // Read once per process, so it is set before the first driver.
        static const bool wayland_session = setenv("WAYLAND_DISPLAY", "wayland-stand-in", 1) == 0;
        ASSERT_TRUE(wayland_session);
        if (with_x) {
            // The keyboard handler and the clipboard of the driver base work
            // on the X server of the session (XWayland on a real desktop).
            static xvfb_server x;
            ASSERT_TRUE(x.started());
            display.emplace(x.display());
        } else {
            if (const char* d = std::getenv("DISPLAY")) saved_display = d;
            unsetenv("DISPLAY");
        }
        stand_in().reset();
    }
    void TearDown() override {
        driver.reset();
        // The main loop may still hand back its references on the pool.
        EXPECT_TRUE(tarq_test::eventually([] { return stand_in().live_streamers() == 0; }));
        if (saved_display) setenv("DISPLAY", saved_display->c_str(), 1);
    }

    vask_linux::linux_wayland_driver& make() {
        driver = tarq::make_refc<vask_linux::linux_wayland_driver>(tarq::inline_executor());
        return *driver;
    }

    // Without X the base makes no clipboard (older driver) and its keyboard
    // handler has no connection; what runs is the driver's and the stand-in's.
    explicit wayland_fixture(bool x = true) : with_x(x) {
        if (!with_x)
            older_clipboard.emplace("2019-12-14 LIB-1064 reimplement linux clipboard driver",
                                    false);
    }

    const bool with_x;
    std::optional<flag::testing::scoped_flag> older_clipboard;
    flag::testing::scoped_flag streaming_flag{"2024-05-17 PELMORA-6616 wayland streaming", true};
    std::optional<display_env> display;
    std::optional<std::string> saved_display;
    tarq::refc_obj<vask_linux::linux_wayland_driver> driver;
};

} // namespace vask_linux_test
