// The X11 capture driver on real X servers: grabs against `xwd -root`, the
// changed region, depths, the shared-memory segment, resizes, pointer
// injection and the cursor.
#include <gtest/gtest.h>

#include "linux/alloc_desktop_driver.h"
#include "linux/get_image_into.h"
#include "linux/linux_x11_driver.h"

#include <X11/extensions/Xfixes.h>
#include <sys/shm.h>

#include <cstdlib>
#include <filesystem>

#include "codec/testing/xvnc_server.h"
#include "foundation/base/exception.h"
#include "foundation/flag/testing/scoped_flag.h"
#include "foundation/testing/eventually.h"
#include "linux/testing/x_test_util.h"

namespace {

using vask::Rect;
using vask_linux::linux_desktop_frame;
using vask_linux::linux_x11_driver;
using vask_linux_test::rgb_image;

// Sets or clears VASK_USE_XIMAGE while it lives.
class ximage_env {
  public:
    // Null leaves the variable untouched, while an empty string does set it. The destructor
    // removes the variable in both cases and does not restore an earlier value.
    explicit ximage_env(const char* value) {
        if (value) setenv("VASK_USE_XIMAGE", value, 1);
    }
    ~ximage_env() { unsetenv("VASK_USE_XIMAGE"); }
};

// The driver connects while it is being built and finds its server through the environment, so a
// display_env must be alive before this call.
tarq::refc_obj<linux_x11_driver> make_driver() {
    return tarq::make_refc<linux_x11_driver>(tarq::inline_executor());
}

// The frame is looked up after the grab, as a resize can put one of another size in its place. The
// reference is to the driver's current frame, so results must be checked or copied before the next
// grab.
linux_desktop_frame& grab(linux_x11_driver& driver) {
    driver.grab(0, {});
    return *driver.frame;
}

// Returns a reference into the frame, which describes the latest grab only. Copy the region before
// changing it.
const vask::Region& changed_of(linux_desktop_frame& f) {
    return static_cast<vask::change_tracker&>(f).changed();
}

// Count of pixels of the frame, at `at` in the image, that differ from it.
int64_t differences(linux_desktop_frame& f, const rgb_image& image, const Rect& at) {
    int32_t stride = 0;
    const uint8_t* px = f.buffer(stride);
    int64_t wrong = 0;
    for (int32_t y = 0; y < at.h; ++y)
        for (int32_t x = 0; x < at.w; ++x) {
            // The pixel is copied out because the buffer is plain bytes, and reading it through a
            // uint32_t pointer would rest on its alignment and type.
            uint32_t v;
            std::memcpy(&v, px + static_cast<std::size_t>(y) * stride + x * 4, 4);
            // The top byte carries no colour and is masked off. Pixel (0, 0) of the frame is
            // compared with (at.x, at.y) of the image, so at moves the image and not the frame.
            wrong += (v & 0xffffff) != image.at(at.x + x, at.y + y);
        }
    return wrong;
}

// The area is in frame coordinates and must lie inside the frame, since nothing clips it here.
bool all_black(linux_desktop_frame& f, const Rect& area) {
    int32_t stride = 0;
    const uint8_t* px = f.buffer(stride);
    for (int32_t y = area.y; y < area.y + area.h; ++y)
        for (int32_t x = area.x; x < area.x + area.w; ++x) {
            uint32_t v;
            std::memcpy(&v, px + static_cast<std::size_t>(y) * stride + x * 4, 4);
            if ((v & 0xffffff) != 0) return false;
        }
    return true;
}

class x_client {
  public:
    // The connection may fail and leave d null. The destructor allows for that, but a test must
    // check d before drawing with it.
    explicit x_client(const std::string& display) : d(XOpenDisplay(display.c_str())) {}
    ~x_client() {
        if (d) XCloseDisplay(d);
    }
    Display* d;
};

struct capture_case {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must be unique.
    const char* name;
    const char* geometry;
    const char* use_ximage; // null: unset
    // The expected value of use_shm after set-up, not a request: what steers the driver is
    // use_ximage.
    bool shm;
    bool older = false; // the behaviour before "improve vask on linux2"
};

class x11_capture_test : public ::testing::TestWithParam<capture_case> {};

TEST_P(x11_capture_test, GrabsEqualXwdAndReportWhatChanged) {
    vask_linux_test::xvfb_server server(GetParam().geometry);
    ASSERT_TRUE(server.started());
    vask_linux_test::display_env env(server.display());
    x_client painter(server.display());
    ASSERT_NE(painter.d, nullptr);
    const int w = DisplayWidth(painter.d, 0), h = DisplayHeight(painter.d, 0);
    // Painted before the driver exists, so the black frame found after its set-up cannot be a
    // picture of the screen.
    vask_linux_test::paint_blocks(painter.d, 0, 0, 0, w, h, vask_linux_test::test_colour);

    ximage_env ximage(GetParam().use_ximage);
    // Set before the driver is made, so that its set-up and its grabs both run under the same
    // value.
    flag::testing::scoped_flag improve2("2021-03-29 LIB-1176 improve vask on linux2",
                                        !GetParam().older);
    auto driver = make_driver();
    EXPECT_EQ(driver->use_shm, GetParam().shm);
    ASSERT_NE(driver->image, nullptr);
    // Owned or in the segment, a new frame's buffers start black.
    ASSERT_TRUE(driver->frame);
    EXPECT_TRUE(all_black(*driver->frame, {0, 0, w, h}));
    linux_desktop_frame& first = grab(*driver);
    ASSERT_EQ(first.frame_size, (vask::Size{w, h}));
    const std::optional<rgb_image> before = vask_linux_test::xwd_root(server);
    ASSERT_TRUE(before);
    EXPECT_EQ(differences(first, *before, {0, 0, w, h}), 0);
    // The buffers were black before this grab, so the painted blocks must count as changed.
    EXPECT_TRUE(changed_of(first).has_rects());

    // Nothing painted: nothing changed.
    EXPECT_FALSE(changed_of(grab(*driver)).has_rects());

    const Rect painted{100, 60, 40, 24};
    vask_linux_test::paint_blocks(
        painter.d, 0, painted.x, painted.y, painted.w, painted.h,
        [](int bx, int by) { return 0xfffffe - static_cast<uint32_t>(bx + by); });
    linux_desktop_frame& second = grab(*driver);
    const std::optional<rgb_image> after = vask_linux_test::xwd_root(server);
    ASSERT_TRUE(after);
    EXPECT_EQ(differences(second, *after, {0, 0, w, h}), 0);
    // The 16 x 16 tiles the rectangle touches, and nothing else.
    vask::Region tiles(Rect{96, 48, 48, 48});
    // The rectangle covers x 100 to 139 and y 60 to 83. In tiles of 16 that is columns 6 to 8 and
    // rows 3 to 5, so both axes run from the start of the first tile, 96 and 48, over 48 pixels.
    // This is a copy, because subtract alters it.
    vask::Region changed = changed_of(second);
    EXPECT_EQ(changed.bounding_rect().x, 96);
    EXPECT_EQ(changed.bounding_rect().y, 48);
    // Nothing may be left once the tiles are taken away, which shows that no change is reported
    // outside them.
    changed.subtract(tiles);
    EXPECT_FALSE(changed.has_rects());
    // The opposite check: every painted pixel must lie in the changed region. The frame is asked
    // again because the copy above has been emptied.
    vask::Region covered(painted);
    covered.subtract(changed_of(second));
    EXPECT_FALSE(covered.has_rects());
}

// Shared memory is expected exactly where the variable is unset, whatever the depth. The older
// cases repeat the first two with the flag off and must give the same results.
INSTANTIATE_TEST_SUITE_P(
    paths, x11_capture_test,
    ::testing::Values(capture_case{"shm", "640x400x24", nullptr, true},
                      capture_case{"ximage", "640x400x24", "1", false},
                      // Set to an empty value it disables shared memory as well.
                      capture_case{"ximage_empty_value", "640x400x24", "", false},
                      // Other depths are converted to 32-bit frames.
                      capture_case{"depth16_shm", "320x200x16", nullptr, true},
                      capture_case{"depth16_ximage", "320x200x16", "1", false},
                      capture_case{"depth30", "320x200x30", nullptr, true},
                      capture_case{"older_shm", "640x400x24", nullptr, true, true},
                      capture_case{"older_ximage", "640x400x24", "1", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(x11_driver_test, SharedMemoryIsPrivateAndAlreadyRemoved) {
    vask_linux_test::xvfb_server server("320x200x24");
    ASSERT_TRUE(server.started());
    vask_linux_test::display_env env(server.display());
    auto driver = make_driver();
    // Without shared memory there is no segment to look at, so the checks below would mean
    // nothing.
    ASSERT_TRUE(driver->use_shm);
    shmid_ds info{};
    ASSERT_EQ(shmctl(driver->shm_info.shmid, IPC_STAT, &info), 0);
    // The mode field also holds status bits such as SHM_DEST, so only the permission bits are
    // compared: read and write for the owner, nothing for others.
    EXPECT_EQ(info.shm_perm.mode & 0777, 0600u);
    // A segment marked for removal lives until its last user detaches, so none is left behind even
    // if the process dies without cleaning up.
    EXPECT_TRUE(info.shm_perm.mode & SHM_DEST);
}

// The server writes each grab straight into the frame's next buffer, which
// lives in the segment; the frame keeps it mapped after the driver is gone.
TEST(x11_driver_test, GrabsLandInTheFramesOwnBuffers) {
    vask_linux_test::xvfb_server server("320x200x24");
    ASSERT_TRUE(server.started());
    vask_linux_test::display_env env(server.display());
    x_client painter(server.display());
    vask_linux_test::paint_blocks(painter.d, 0, 0, 0, 320, 200, vask_linux_test::test_colour);
    auto driver = make_driver();
    ASSERT_TRUE(driver->use_shm);
    ASSERT_TRUE(driver->frame);
    EXPECT_TRUE(driver->grabs_in_place(*driver->frame));
    // The frame holds the same mapping object as the driver, and this reference is what keeps the
    // memory mapped later on.
    EXPECT_TRUE(driver->frame->buffer_keeper() == driver->shm_mapping);
    grab(*driver);
    // A second reference to the frame, so that it survives the driver's reset below.
    tarq::refc_obj<linux_desktop_frame> kept = driver->frame;
    // Taken while the driver still exists, as its shm_info goes with it.
    const auto* segment = reinterpret_cast<const uint8_t*>(driver->shm_info.shmaddr);
    int32_t stride = 0;
    const uint8_t* shown = kept->buffer(stride);
    EXPECT_GE(shown, segment);
    // The segment holds two frame buffers one after the other, so the one shown must start inside
    // that range, whichever of the two it is.
    EXPECT_LT(shown, segment + 2 * kept->buffer_bytes());
    driver.reset();
    const std::optional<rgb_image> image = vask_linux_test::xwd_root(server);
    ASSERT_TRUE(image);
    // Reads the pixels after the driver has gone. If the frame did not keep the mapping, this
    // would touch unmapped memory.
    EXPECT_EQ(differences(*kept, *image, {0, 0, 320, 200}), 0);
}

TEST(x11_driver_test, SharedMemoryFailureFallsBackToPlainImages) {
    vask_linux_test::xvfb_server server("320x200x24");
    ASSERT_TRUE(server.started());
    vask_linux_test::display_env env(server.display());
    x_client painter(server.display());
    vask_linux_test::paint_blocks(painter.d, 0, 0, 0, 320, 200, vask_linux_test::test_colour);
    auto driver = make_driver();
    ASSERT_TRUE(driver->use_shm);
    // The server forgets the segment: the next shared-memory read fails.
    XShmDetach(driver->conf.display, &driver->shm_info);
    // The detach must have reached the server before the grab, or the grab could still succeed
    // through the segment.
    XSync(driver->conf.display, False);
    // The failing grab neither throws nor reports a change. It turns shared memory off and sets up
    // a plain image, which the next grab then uses.
    EXPECT_FALSE(changed_of(grab(*driver)).has_rects());
    EXPECT_FALSE(driver->use_shm);
    ASSERT_NE(driver->image, nullptr);
    linux_desktop_frame& f = grab(*driver);
    const std::optional<rgb_image> image = vask_linux_test::xwd_root(server);
    ASSERT_TRUE(image);
    EXPECT_EQ(differences(f, *image, {0, 0, 320, 200}), 0);
}

// A reply longer than the image's buffer (rows narrower than the server's) is
// cut at the buffer, and the rest is read away: the next request gets its own reply.
TEST(get_image_into_test, ALongerReplyIsCutAndTheConnectionStaysInStep) {
    vask_linux_test::xvfb_server server("64x48x24");
    ASSERT_TRUE(server.started());
    x_client client(server.display());
    ASSERT_NE(client.d, nullptr);
    vask_linux_test::paint_blocks(client.d, 0, 0, 0, 64, 48, vask_linux_test::test_colour);
    const Window root = DefaultRootWindow(client.d);
    // Eight pixels of 4 bytes make 32 bytes a row and 96 bytes for the three rows.
    XImage* image = XGetImage(client.d, root, 0, 0, 8, 3, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(image->bytes_per_line, 32);
    // Kept as the right answer for the last comparison, before the buffer is cleared.
    const std::vector<char> first(image->data, image->data + 96);
    std::memset(image->data, 0, 96);
    // Three rows of 30 bytes make a buffer of 90, while the server still sends 96. The 6 bytes
    // beyond it are within the real allocation, so an overrun shows up at the mark in byte 90 and
    // does no damage.
    image->bytes_per_line = 30;
    image->data[90] = 0x5a;
    EXPECT_FALSE(vask_linux::get_image_into(client.d, root, image, 0, 0));
    EXPECT_EQ(image->data[90], 0x5a);
    image->bytes_per_line = 32;
    // If the 6 surplus bytes had stayed unread on the connection, this request would take them for
    // the start of its own reply and the pixels would not match the first read.
    EXPECT_TRUE(vask_linux::get_image_into(client.d, root, image, 0, 0));
    EXPECT_EQ(std::vector<char>(image->data, image->data + 96), first);
    // Frees the pixel buffer along with the image, so data must not be freed separately.
    XDestroyImage(image);
}

TEST(x11_driver_test, PseudoColourDisplayIsRefused) {
    // At a depth of 8 the pixels are indexes into a colour map and not colours.
    vask_linux_test::xvfb_server server("320x200x8");
    ASSERT_TRUE(server.started());
    vask_linux_test::display_env env(server.display());
    EXPECT_THROW(vask_linux::alloc_desktop_driver(tarq::inline_executor()), tarq::exception);
}

TEST(x11_driver_test, AllocWithoutDisplay) {
    // No server is started here. The name only has to be one that nothing answers to.
    vask_linux_test::display_env env(":9999");
    EXPECT_THROW(vask_linux::alloc_desktop_driver(tarq::inline_executor()), tarq::exception);
}

TEST(x11_driver_test, WaylandFlagWithoutWaylandBuildsX11) {
    // The test rests on this: with a Wayland session in the environment the flag could lead to
    // another driver.
    ASSERT_EQ(std::getenv("WAYLAND_DISPLAY"), nullptr);
    vask_linux_test::xvfb_server server("320x200x24");
    ASSERT_TRUE(server.started());
    vask_linux_test::display_env env(server.display());
    flag::testing::scoped_flag wayland("2024-05-17 PELMORA-6616 wayland streaming", true);
    auto driver = vask_linux::alloc_desktop_driver(tarq::inline_executor());
    EXPECT_NE(dynamic_cast<linux_x11_driver*>(driver.raw()), nullptr);
}

// This process's open sockets, its X connections among them.
int open_sockets() {
    int n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // A socket's link reads "socket:[number]", and rfind from position 0 tests for that prefix
        // only. A link that cannot be read gives an empty path and is not counted, and the
        // descriptor used for this listing points to a directory.
        n += std::filesystem::read_symlink(fd.path(), ec).string().rfind("socket:", 0) == 0;
    }
    return n;
}

// Either form of the driver's set-up closes every X connection it opened.
TEST(x11_driver_test, LeavesNoConnectionOpen) {
    vask_linux_test::xvfb_server server("320x200x24");
    ASSERT_TRUE(server.started());
    vask_linux_test::display_env env(server.display());
    make_driver().reset(); // what Xlib opens once per process
    for (bool improved : {true, false}) {
        SCOPED_TRACE(improved);
        flag::testing::scoped_flag f("2019-12-14 LIB-1064 improve vask on linux", improved);
        // Counted afresh in each round, so a socket left by the first form is not blamed on the
        // second.
        const int before = open_sockets();
        {
            auto driver = make_driver();
            ASSERT_TRUE(driver->conf.display);
            // Shows that the count does see the driver's connections; without this the comparison
            // below could pass while measuring nothing.
            EXPECT_GT(open_sockets(), before);
        }
        EXPECT_TRUE(tarq_test::eventually([&] { return open_sockets() == before; }))
            << open_sockets() << " sockets, " << before << " before";
    }
}

// Screen 1 is taller and bottom-aligned with screen 0, so the desktop reaches
// above and beside the root window that is read: that part stays black.
TEST(x11_driver_test, DesktopBeyondTheRootWindowStaysBlack) {
    vask_linux_test::xvfb_server server(
        {"-screen", "0", "320x200x24", "-screen", "1", "400x260x24"});
    ASSERT_TRUE(server.started());
    vask_linux_test::display_env env(server.display());
    x_client painter(server.display());
    vask_linux_test::paint_blocks(painter.d, 0, 0, 0, 320, 200, [](int, int) { return 0x406080u; });
    auto driver = make_driver();
    // Both bottoms lie at y 200 of screen 0, so screen 1 starts at 200 - 260 = -60.
    EXPECT_EQ(driver->capture_rect.y, -60);
    linux_desktop_frame& f = grab(*driver);
    ASSERT_EQ(f.frame_size, (vask::Size{400, 260}));
    const std::optional<rgb_image> screen0 = vask_linux_test::xwd_root(server, 0);
    ASSERT_TRUE(screen0);
    // The root window sits at frame (0, 60).
    int32_t stride = 0;
    const uint8_t* px = f.buffer(stride);
    int64_t wrong = 0;
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 320; ++x) {
            uint32_t v;
            // The desktop begins 60 rows above the root window, so root row y is frame row y + 60.
            std::memcpy(&v, px + static_cast<std::size_t>(y + 60) * stride + x * 4, 4);
            wrong += (v & 0xffffff) != screen0->at(x, y);
        }
    EXPECT_EQ(wrong, 0);
    // The strip above the root window and the one to its right, 400 x 60 and 80 x 200, make up the
    // whole 400 x 260 frame together with the 320 x 200 root.
    EXPECT_TRUE(all_black(f, {0, 0, 400, 60}));
    EXPECT_TRUE(all_black(f, {320, 60, 80, 200}));
    // The black strips must not be reported as changed again on each grab.
    EXPECT_FALSE(changed_of(grab(*driver)).has_rects());
}

TEST(x11_driver_test, SelectedMonitorNobodyHasSelectsTheDesktop) {
    vask_linux_test::xvfb_server server("320x200x24");
    ASSERT_TRUE(server.started());
    vask_linux_test::display_env env(server.display());
    auto driver = make_driver();
    // An unknown monitor is not an error: the name is dropped and the whole desktop is captured.
    driver->open_device("5");
    EXPECT_EQ(driver->selected_name, "");
    EXPECT_EQ(driver->capture_rect.w, 320);
    driver->open_device("0");
    EXPECT_EQ(driver->selected_name, "0");
    EXPECT_EQ(grab(*driver).frame_size, (vask::Size{320, 200}));
}

// Xvfb cannot change its size; Xvnc can.
TEST(x11_driver_test, FollowsAResize) {
    // Skips the test where a needed program is not installed, before anything has been started.
    for (const char* program : {"Xvnc", "xrandr", "xwd"})
        if (!vask_test::have_program(program)) GTEST_SKIP() << program << " missing";
    vask_test::xvnc_server server("800x600");
    ASSERT_TRUE(server.started());
    Display* probe = nullptr;
    // Polls until the server accepts a connection, since the driver built below tries to connect
    // without waiting.
    ASSERT_TRUE(tarq_test::eventually(
        [&] { return (probe = XOpenDisplay(server.display().c_str())) != nullptr; }));
    XCloseDisplay(probe);
    vask_linux_test::display_env env(server.display());
    auto driver = make_driver();
    ASSERT_EQ(grab(*driver).frame_size, (vask::Size{800, 600}));
    // One step makes the screen smaller and one makes it larger, so the buffers must both shrink
    // and grow.
    for (const auto& [size, w, h] :
         {std::tuple{"640x480", 640, 480}, std::tuple{"1024x768", 1024, 768}}) {
        ASSERT_TRUE(vask_test::run_quiet({"xrandr", "-display", server.display(), "-s", size}));
        // The new size may take more than one grab to reach the driver, so each attempt grabs
        // again.
        ASSERT_TRUE(tarq_test::eventually([&] {
            driver->last_reread = 0; // no waiting for the periodic re-read
            return grab(*driver).frame_size == vask::Size{w, h};
        })) << size;
        x_client painter(server.display());
        // Painted again after each resize, so that the area gained by growing has known contents
        // too.
        vask_linux_test::paint_blocks(painter.d, 0, 0, 0, w, h, vask_linux_test::test_colour);
        linux_desktop_frame& f = grab(*driver);
        const std::optional<rgb_image> image = vask_linux_test::xwd_root_of(server.display());
        ASSERT_TRUE(image);
        EXPECT_EQ(differences(f, *image, {0, 0, w, h}), 0) << size;
    }
}

// When xdotool fails or prints something else the result stays (-1, -1), which matches no position
// a test expects.
std::pair<int, int> mouse_location(const vask_linux_test::xvfb_server& server) {
    const std::string text = server.output({"xdotool", "getmouselocation"}).value_or("");
    int x = -1, y = -1;
    std::sscanf(text.c_str(), "x:%d y:%d", &x, &y);
    return {x, y};
}

unsigned int button_state(Display* d) {
    Window r, c;
    int rx, ry, wx, wy;
    unsigned int mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &r, &c, &rx, &ry, &wx, &wy, &mask);
    // The mask also reports modifier keys and further buttons, which would upset the exact
    // comparisons.
    return mask & (Button1Mask | Button2Mask | Button3Mask);
}

TEST(x11_driver_test, PointerInjection) {
    vask_linux_test::xvfb_server server("640x400x24");
    ASSERT_TRUE(server.started());
    vask_linux_test::display_env env(server.display());
    x_client observer(server.display());
    {
        // The driver lives in this inner block so that the check after it can see what its
        // destruction does to held buttons.
        auto driver = make_driver();
        driver->open_device("");
        driver->mouse_event(0, {123, 45});
        EXPECT_EQ(mouse_location(server), std::make_pair(123, 45));
        EXPECT_EQ(driver->pointer_position().x, 123);
        // Bits 1, 2 and 4 stand for X buttons 1, 2 and 3, so 1 | 4 presses the first and the
        // third.
        driver->mouse_event(1 | 4, {123, 45});
        EXPECT_TRUE(tarq_test::eventually(
            [&] { return button_state(observer.d) == (Button1Mask | Button3Mask); }));
        // Bit 1 is now missing, so button 1 is released while button 3 stays down and the pointer
        // moves.
        driver->mouse_event(4, {200, 300});
        EXPECT_EQ(mouse_location(server), std::make_pair(200, 300));
        EXPECT_TRUE(tarq_test::eventually([&] { return button_state(observer.d) == Button3Mask; }));
        // Outside every monitor: no motion, but the buttons still change.
        driver->mouse_event(4 | 2, {700, 300});
        EXPECT_EQ(mouse_location(server), std::make_pair(200, 300));
        EXPECT_TRUE(tarq_test::eventually(
            [&] { return button_state(observer.d) == (Button2Mask | Button3Mask); }));
        EXPECT_EQ(driver->last_pointer.x, 200);
    }
    // Buttons still held when the driver goes are released.
    EXPECT_TRUE(tarq_test::eventually([&] { return button_state(observer.d) == 0; }));
}

// Two cursors of the same size and hot spot, told apart by their bitmaps.
Cursor make_cursor(Display* d, bool filled) {
    const Window root = DefaultRootWindow(d);
    static const unsigned char full[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                           0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                           0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                           0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    static const unsigned char half[32] = {0xff, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0x00,
                                           0xff, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0x00,
                                           0xff, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0x00,
                                           0xff, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0x00};
    // The source bitmap chooses between the two colours and the mask sets the outline. With the
    // same full mask in both cursors, only their colours differ.
    Pixmap source =
        XCreateBitmapFromData(d, root, reinterpret_cast<const char*>(filled ? full : half), 16, 16);
    Pixmap mask = XCreateBitmapFromData(d, root, reinterpret_cast<const char*>(full), 16, 16);
    XColor black{}, white{};
    white.red = white.green = white.blue = 0xffff;
    const Cursor c = XCreatePixmapCursor(d, source, mask, &white, &black, 3, 3);
    // The server needs the bitmaps only to create the cursor, so they can be freed at once. The
    // cursor itself is the caller's to free.
    XFreePixmap(d, source);
    XFreePixmap(d, mask);
    return c;
}

TEST(x11_driver_test, CursorShapeReachesTheFrame) {
    vask_linux_test::xvfb_server server("640x400x24");
    ASSERT_TRUE(server.started());
    vask_linux_test::display_env env(server.display());
    auto driver = make_driver();
    ASSERT_TRUE(server.run({"xdotool", "mousemove", "50", "60"}));
    linux_desktop_frame& f = grab(*driver);
    EXPECT_EQ(f.pos.x, 50);
    EXPECT_EQ(f.pos.y, 60);

    // Xvfb's XFixes may report no image for a cursor whose client has gone,
    // as xsetroot's has: grabs go on either way.
    ASSERT_TRUE(server.run({"xsetroot", "-cursor_name", "watch"}));
    EXPECT_NO_THROW(grab(*driver));

    // A new serial is a new shape even at the same size and hot spot.
    x_client client(server.display());
    // Both are created by a client that stays connected to the end of the test, so their images
    // remain available to the driver.
    const Cursor full = make_cursor(client.d, true), half = make_cursor(client.d, false);
    std::vector<uint32_t> seen[2];
    for (int i = 0; i < 2; ++i) {
        // No other window covers the pointer at (50, 60), so the root window's cursor is the one
        // shown.
        XDefineCursor(client.d, DefaultRootWindow(client.d), i == 0 ? full : half);
        XSync(client.d, False);
        // shape_changed describes a single grab, so the poll stops at the grab that brings the new
        // shape, and the cursor is read before another one runs.
        ASSERT_TRUE(tarq_test::eventually([&] { return grab(*driver).shape_changed != 0; })) << i;
        const vask::cursor_image& c = driver->frame->cursor;
        EXPECT_EQ(c.w, 16);
        EXPECT_EQ(c.h, 16);
        EXPECT_EQ(c.hot_x, 3);
        const auto* px = reinterpret_cast<const uint32_t*>(c.pixels.data());
        // Copies the 16 x 16 = 256 pixels, since the next round's grabs replace the frame's
        // cursor.
        seen[i].assign(px, px + c.w * c.h);
    }
    // Size and hot spot are the same in both rounds, so a driver that compared only those would
    // have kept the first image.
    EXPECT_NE(seen[0], seen[1]);
    XFreeCursor(client.d, full);
    XFreeCursor(client.d, half);
}

} // namespace
