// GoogleTest first: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <stb_image_write.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/testing/xvnc_server.h"
#include "foundation/flag/testing/scoped_flag.h"
#include "foundation/testing/eventually.h"
#include "linux/testing/x_test_util.h"
#include "linux/testing/xvfb_server.h"
#include "linux/whiteboard_driver_imp.h"
#include "linux/whiteboard_ref.h"

namespace {

const char* const pointer_image_flag =
    "2024-07-26 LIB-1475 update linux whiteboard implementation to use pointer image";
const char* const multi_monitor =
    "2024-09-12 LIB-1489 improve linux whiteboard multiple monitor support";
const char* const item_list = "2019-03-18 LIB-997 draw missing whiteboard lines";
const char* const proxy = "2022-08-02 LIB-1263 add whiteboard proxy on linux";

// These are 0xRRGGBB values, the form root_pixel returns, so tests compare them exactly and allow
// no tolerance.
constexpr uint32_t red = 0xFF0000, white = 0xFFFFFF, green = 0x00FF00;

// A program running in the background against the test's display.
class background {
  public:
    explicit background(const std::vector<std::string>& args)
        : pid_(vask_test::spawn_quiet(args)) {}
    ~background() {
        // A failed spawn leaves nothing to stop. The check also matters because kill with 0
        // signals the test's own process group and with -1 every process it may signal.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // Reaping the child leaves no zombie and makes sure the program has ended before the
        // members built earlier, such as the X server, go away.
        waitpid(pid_, nullptr, 0);
    }
    // A copy would signal and wait for the same pid a second time, when it may already belong to
    // another process.
    background(const background&) = delete;
    background& operator=(const background&) = delete;

  private:
    pid_t pid_ = -1;
};

class whiteboard_overlay_test : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here skips the test body but not TearDown, which is why TearDown checks
        // each pointer before it uses it.
        ASSERT_TRUE(server.started()) << "Xvfb did not start";
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        // A white window below the overlay, 10 pixels in from the screen edges.
        probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 1260, 780, 0, 0,
                                    white);
        // override_redirect must be set before the window is mapped, since it is at mapping that a
        // window manager would otherwise step in and place or frame it.
        XSetWindowAttributes a{};
        a.override_redirect = True;
        XChangeWindowAttributes(display, probe, CWOverrideRedirect, &a);
        XSelectInput(display, probe, ButtonPressMask);
        XMapWindow(display, probe);
        // Waits until the server has handled the mapping. The driver uses a connection of its own,
        // so without this its overlay could be stacked before the probe is.
        XSync(display, False);
    }
    void TearDown() override {
        // The driver is still set when a test did not dispose of it or stopped early at a failed
        // assertion.
        if (driver) dispose();
        if (display) XCloseDisplay(display);
    }

    // Fills both members: front is what the tests talk to, while driver is the implementation
    // itself, kept because dispose needs its stop and ref_count. Without a proxy the two hold the
    // same object.
    void make_driver(bool with_proxy) {
        auto imp = tarq::make_refc<vask_linux::whiteboard_driver_imp>(false);
        driver = imp;
        if (with_proxy)
            front = tarq::make_refc<vask_linux::whiteboard_ref>(imp);
        else
            front = imp;
        front->set_timeout(60);
    }
    // Drops the front and waits until the test holds the last reference: the
    // driver then closes its connection before Xvfb ends. A proxy stops the
    // timer (which holds a reference) itself.
    void dispose() {
        // Worked out before front is reset, as it needs both pointers. Without a proxy they are
        // equal once cast to the common base.
        const bool proxied = front.raw() != static_cast<vask::whiteboard_driver*>(driver.raw());
        front.reset();
        if (!proxied) driver->stop();
        EXPECT_TRUE(tarq_test::eventually([&] { return driver->ref_count() == 1; }));
        driver.reset();
    }

    // Takes a fresh screenshot on each call. A failed one, or a point beyond its right or bottom
    // edge, gives nullopt, which equals no colour: a poll then tries again and an EXPECT_EQ fails.
    std::optional<uint32_t> root_pixel(int32_t x, int32_t y) {
        const std::optional<vask_linux_test::rgb_image> root = vask_linux_test::xwd_root(server);
        if (!root || x >= root->w || y >= root->h) return std::nullopt;
        return root->at(x, y);
    }
    // Looks for an unnamed child of the root with exactly this geometry. The trailing spaces end
    // the match, so +100+50 does not also accept +100+500. The probe has no name either, but its
    // 1260x780+10+10 keeps it apart.
    bool overlay_listed(const std::string& geometry) {
        const std::optional<std::string> tree = server.output({"xwininfo", "-root", "-children"});
        return tree && tree->find("(has no name): ()  " + geometry + "  ") != std::string::npos;
    }
    // True when a click at the point reaches the probe window below.
    bool click_reaches_probe(int x, int y) {
        XEvent event;
        // Throws away presses left over from earlier clicks, so that only the click sent below can
        // count.
        while (XCheckWindowEvent(display, probe, ButtonPressMask, &event)) {
        }
        if (!server.run(
                {"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}))
            return false;
        // The press comes back through the server some time after xdotool has ended, so it is
        // polled for.
        return tarq_test::eventually(
            [&] { return XCheckWindowEvent(display, probe, ButtonPressMask, &event) == True; });
    }
    // The legacy overlay: red marks on a window shaped to them, clicks beside
    // them reach the window below, and a clear hides it.
    void check_shaped_overlay(bool with_proxy) {
        // The line runs from x 100 to 300 at y 100, so (200, 100) is its middle. (505, 400) lies
        // on the right arm of the cross centred at (500, 400).
        make_driver(with_proxy);
        drag(100, 100, 300);
        marker(500, 400);
        EXPECT_TRUE(tarq_test::eventually([&] { return overlay_listed("1280x800+0+0"); }));
        // A compositing manager that has not yet selected the window's shape
        // events misses the first shape change: the same marker again
        // changes the shape again.
        EXPECT_TRUE(tarq_test::eventually([&] {
            if (root_pixel(200, 100) == red && root_pixel(505, 400) == red) return true;
            marker(500, 400);
            return false;
        })) << "line and cross";
        EXPECT_EQ(root_pixel(200, 140), white) << "the desktop shows between the marks";
        EXPECT_TRUE(click_reaches_probe(200, 300));
        front->pointer_event(0x40, vask::Point{0, 0});
        EXPECT_TRUE(tarq_test::eventually([&] { return !overlay_listed("1280x800+0+0"); }))
            << "a clear hides the overlay";
        // Callers may run this check in a loop, so this driver must be gone before make_driver
        // fills the same members again.
        dispose();
    }
    // Draws a horizontal line: bit 0x1 is held at both ends, and the last event lets it go at the
    // end point.
    void drag(int x0, int y, int x1) {
        front->pointer_event(0x1, vask::Point{x0, y});
        front->pointer_event(0x1, vask::Point{x1, y});
        front->pointer_event(0x0, vask::Point{x1, y});
    }
    // 0x80 stays set in both events while the low bit goes down and up again, which makes it a
    // click that leaves a marker instead of a line.
    void marker(int x, int y) {
        front->pointer_event(0x81, vask::Point{x, y});
        front->pointer_event(0x80, vask::Point{x, y});
    }

    // The order of these members matters. The server must run before env can take its display
    // name, and since destruction goes backwards it outlives everything declared below it.
    vask_linux_test::xvfb_server server;
    vask_linux_test::display_env env{server.display()};
    flag::testing::scoped_flag items{item_list, true};
    Display* display = nullptr;
    Window probe = 0;
    tarq::refc_obj<vask_linux::whiteboard_driver_imp> driver;
    tarq::refc_obj<vask::whiteboard_driver> front;
};

TEST_F(whiteboard_overlay_test, WithoutACompositorTheShapedOverlayServes) {
    // The ARGB overlay is allowed and possible, but nothing would composite it.
    flag::testing::scoped_flag argb(pointer_image_flag, true);
    for (bool with_proxy : {true, false}) {
        SCOPED_TRACE(with_proxy ? "proxy" : "no proxy");
        flag::testing::scoped_flag proxied(proxy, with_proxy);
        check_shaped_overlay(with_proxy);
    }
}

TEST_F(whiteboard_overlay_test, TheFactoryPutsTheProxyInFrontByFlag) {
    for (bool with_proxy : {true, false}) {
        flag::testing::scoped_flag proxied(proxy, with_proxy);
        // Only the flag differs between the rounds, so the dynamic type of the result shows which
        // way the factory went.
        front = vask::alloc_whiteboard_driver(false);
        ASSERT_TRUE(front);
        auto* ref = dynamic_cast<vask_linux::whiteboard_ref*>(front.raw());
        EXPECT_EQ(ref != nullptr, with_proxy);
        // dispose needs the implementation in either case, so it is taken from behind the proxy or
        // from front itself.
        driver =
            ref ? ref->target() : dynamic_cast<vask_linux::whiteboard_driver_imp*>(front.raw());
        ASSERT_TRUE(driver);
        dispose();
    }
}

TEST_F(whiteboard_overlay_test, TheOverlayFollowsTheViewerRectangleAtTheNextShow) {
    flag::testing::scoped_flag monitors(multi_monitor, true);
    make_driver(true);
    front->location(vask::Rect{100, 50, 400, 300});
    // In window coordinates the middle of this line is (35, 10). With the window at (100, 50) that
    // is (135, 60) on the root, the pixel checked below.
    drag(10, 10, 60);
    EXPECT_TRUE(tarq_test::eventually([&] { return overlay_listed("400x300+100+50"); }));
    EXPECT_TRUE(tarq_test::eventually([&] { return root_pixel(135, 60) == red; }))
        << "drawn in window coordinates";
    front->pointer_event(0x40, vask::Point{0, 0});
    EXPECT_TRUE(tarq_test::eventually([&] { return root_pixel(135, 60) == white; }))
        << "a clear hides the overlay";
}

class whiteboard_compositor_test : public whiteboard_overlay_test {
  protected:
    void SetUp() override {
        whiteboard_overlay_test::SetUp();
        // An opaque green 8 x 8 image with a transparent last column.
        std::vector<uint8_t> rgba(8 * 8 * 4);
        // Four bytes make a pixel, so (i / 4) % 8 is the column: i = 28 is pixel 7, in the
        // transparent last column, and i = 32 starts the next row. Green is set there too, so it
        // would show if alpha were ignored.
        for (std::size_t i = 0; i < rgba.size(); i += 4) {
            rgba[i + 1] = 0xFF;
            rgba[i + 3] = (i / 4) % 8 == 7 ? 0 : 0xFF;
        }
        ASSERT_TRUE(stbi_write_png(image_path.c_str(), 8, 8, 4, rgba.data(), 8 * 4));
        // A running compositing manager owns this selection. The driver is made later, in the test
        // body, and must find the owner in place.
        ASSERT_TRUE(tarq_test::eventually([&] {
            return XGetSelectionOwner(display, XInternAtom(display, "_NET_WM_CM_S0", False)) !=
                   None;
        })) << "xcompmgr did not start";
    }
    void TearDown() override {
        // The driver goes first, while the image file it may use still exists.
        whiteboard_overlay_test::TearDown();
        unlink(image_path.c_str());
        // The path is set through a free function and not on a driver, so it would otherwise carry
        // over into the next test.
        vask_linux::set_local_pointer_file("");
    }

    std::string image_path = "/tmp/whiteboard_overlay_test_" + std::to_string(getpid()) + ".png";
    // Built after the base class's server and env, so it starts on the test's display, and stopped
    // before that server ends.
    background compositor{{"xcompmgr"}};
    flag::testing::scoped_flag argb{pointer_image_flag, true};
};

TEST_F(whiteboard_compositor_test, TheArgbOverlayShowsTheImageAndLetsEveryClickThrough) {
    // The driver reads the image only if this path is the one named by the pointer given to
    // set_pointer.
    vask_linux::set_local_pointer_file(image_path);
    make_driver(true);
    front->set_pointer(tarq::make_refc<vask::whiteboard_pointer>(image_path));
    drag(100, 100, 300);
    marker(600, 300);
    EXPECT_TRUE(tarq_test::eventually([&] { return overlay_listed("1280x800+0+0"); }));
    // The image's top left corner lies on the marked point (600, 300), so (603, 303) is column 3
    // of row 3, which is green, and (607, 303) is the transparent column 7.
    EXPECT_TRUE(tarq_test::eventually(
        [&] { return root_pixel(200, 100) == red && root_pixel(603, 303) == green; }));
    EXPECT_EQ(root_pixel(607, 303), white) << "the image's transparent column";
    EXPECT_EQ(root_pixel(200, 140), white) << "the overlay is transparent between the marks";
    EXPECT_TRUE(click_reaches_probe(200, 100)) << "a click on a line reaches the window below";
}

TEST_F(whiteboard_compositor_test, TheShapedOverlayWorksUnderACompositorToo) {
    // Overrides the fixture's argb flag for this test, so a compositor is running but the shaped
    // overlay is still chosen.
    flag::testing::scoped_flag legacy(pointer_image_flag, false);
    check_shaped_overlay(true);
}

TEST_F(whiteboard_compositor_test, APointerImageFromAnotherPathIsNotRead) {
    vask_linux::set_local_pointer_file("/tmp/some_other_file.png");
    make_driver(true);
    // The file exists and is a valid image, so the differing path is the only reason for the
    // driver to fall back to the cross.
    front->set_pointer(tarq::make_refc<vask::whiteboard_pointer>(image_path));
    marker(600, 300);
    // The marker is the cross drawn with the line colour, not the image.
    EXPECT_TRUE(tarq_test::eventually([&] { return root_pixel(605, 300) == red; }));
    // Three pixels right of and below the centre lies between the arms of the cross. The image
    // would have made this point green.
    EXPECT_EQ(root_pixel(603, 303), white);
}

TEST(whiteboard_pointer_image, OnlyRgbaImagesOfBoundedSizeLoad) {
    const std::string path =
        "/tmp/whiteboard_pointer_image_test_" + std::to_string(getpid()) + ".png";
    struct sample {
        int w, h, channels;
        bool loads;
    };
    // One sample loads and each other one breaks a single rule: three channels instead of four, or
    // a width of 2000.
    for (const sample& s :
         {sample{4, 2, 4, true}, sample{4, 2, 3, false}, sample{2000, 1, 4, false}}) {
        std::vector<uint8_t> pixels(static_cast<std::size_t>(s.w * s.h * s.channels), 0x80);
        ASSERT_TRUE(
            stbi_write_png(path.c_str(), s.w, s.h, s.channels, pixels.data(), s.w * s.channels));
        const auto image = vask_linux::load_pointer_image(path, 0xFF0000, 0xFF00, 0xFF);
        EXPECT_EQ(image.has_value(), s.loads) << s.w << "x" << s.h << "x" << s.channels;
        if (image) {
            // BGRA in memory for the 0xRRGGBB masks, premultiplied: 0x80 * 0x80 / 255.
            EXPECT_EQ(image->bytes.size(), 4u * 2 * 4);
            // 128 * 128 / 255 is a little over 64, hence 0x40. The alpha byte itself is not
            // multiplied and stays 0x80.
            EXPECT_EQ(image->bytes[0], 0x40);
            EXPECT_EQ(image->bytes[3], 0x80);
        }
    }
    // This path opens and reads without error but never ends, so a loader that only checked for a
    // failed open would not return.
    EXPECT_FALSE(vask_linux::load_pointer_image("/dev/zero", 0xFF0000, 0xFF00, 0xFF))
        << "not a regular file";
    unlink(path.c_str());
}

} // namespace
