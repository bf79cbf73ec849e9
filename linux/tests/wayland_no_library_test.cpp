// Without the streamer library beside the executable (this test binary lives
// in a folder of its own) a Wayland session gets no capture driver, and no
// X11 driver either.
#include <gtest/gtest.h>

#include "linux/alloc_desktop_driver.h"

#include <cstdlib>

#include "foundation/base/exception.h"
#include "linux/tests/wayland_fixture.h"

namespace {

using vask_linux_test::logged;

TEST(wayland_no_library, driver_creation_fails) {
    ASSERT_EQ(setenv("WAYLAND_DISPLAY", "wayland-stand-in", 1), 0);
    vask_linux_test::xvfb_server x;
    ASSERT_TRUE(x.started());
    vask_linux_test::display_env display(x.display());
    flag::testing::scoped_flag streaming("2024-05-17 PELMORA-6616 wayland streaming", true);
    tarq_test::log_capture log;
    try {
        vask_linux::alloc_desktop_driver(tarq::inline_executor());
        FAIL() << "no exception";
    } catch (const tarq::exception& e) {
        EXPECT_STREQ(e.what(), ":Error in 'alloc_desktop_driver'");
    }
    EXPECT_TRUE(logged(log, "wayland_driver: failed to load library /"));
    EXPECT_TRUE(logged(log, "linux_driver: creating of wayland driver failed"));
    EXPECT_FALSE(logged(log, "linux_driver: using X11 driver"));
}

} // namespace
