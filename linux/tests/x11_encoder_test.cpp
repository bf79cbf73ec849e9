// End to end: the encoder with the real X11 driver on Xvfb, viewed by a
// standard RFB client (libvncclient); its framebuffer must equal `xwd -root`.
#include <gtest/gtest.h>

#include <rfb/rfbclient.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "codec/server/encoder.h"
#include "codec/testing/fake_desktop_driver.h"
#include "codec/testing/tcp_test_owner.h"
#include "codec/testing/vnc_viewer.h"
#include "foundation/log/log.h"
#include "foundation/testing/eventually.h"
#include "linux/platform.h"
#include "linux/testing/x_test_util.h"

namespace {

void quiet(const char*, ...) {}

class x11_encoder_test : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.started());
        rfbClientLog = rfbClientErr = quiet;
        if (std::getenv("VASK_TEST_LOG")) tarq::set_log_stderr_echo(true);
        vask_linux::install_drivers();
        owner = tarq::make_refc<vask_test::tcp_test_owner>();
        enc = vask::encoder::create(owner);
        vask::encoder_settings s;
        s.control_keyboard = s.control_mouse = true;
        enc->set_settings(s);
        owner->serve(enc);
        client = rfbGetClient(8, 3, 4);
        ASSERT_TRUE(vask_test::connect_client(client, owner->port()));
    }
    void TearDown() override {
        if (client) vask_test::free_client(client);
        if (owner) owner->finish();
        vask_test::release_when_idle(enc);
        vask::set_desktop_driver_factory(nullptr);
    }

    bool pump_until(const std::function<bool()>& pred) {
        return vask_test::pump_until(client, pred);
    }

    // Pixels of the client's framebuffer that differ from the image.
    int64_t differences(const vask_linux_test::rgb_image& image) {
        if (client->width != image.w || client->height != image.h) return -1;
        const rfbPixelFormat& f = client->format;
        int64_t wrong = 0;
        for (int i = 0; i < image.w * image.h; ++i) {
            uint32_t v = 0;
            std::memcpy(&v, client->frameBuffer + i * 4, 4);
            const uint32_t rgb = (v >> f.redShift & 255) << 16 | (v >> f.greenShift & 255) << 8 |
                                 (v >> f.blueShift & 255);
            wrong += rgb != image.pixels[static_cast<std::size_t>(i)];
        }
        return wrong;
    }

    vask_linux_test::xvfb_server server{"400x300x24"};
    vask_linux_test::display_env env{server.display()};
    tarq::refc_obj<vask_test::tcp_test_owner> owner;
    tarq::refc_obj<vask::encoder> enc;
    rfbClient* client = nullptr;
};

TEST_F(x11_encoder_test, ViewerSeesTheXDesktop) {
    Display* painter = XOpenDisplay(server.display().c_str());
    ASSERT_NE(painter, nullptr);
    vask_linux_test::paint_blocks(painter, 0, 0, 0, 400, 300, vask_linux_test::test_colour);
    // The viewer's pointer where the local one is: the encoder then draws
    // no cursor into the image, which xwd does not show either. The encoder
    // holds input back while the local user counts as active (the first
    // 3000 ms of the process clock), so the event is repeated until it lands.
    const bool moved = tarq_test::eventually(
        [&] {
            SendPointerEvent(client, 390, 290, 0);
            return server.output({"xdotool", "getmouselocation"})
                       .value_or("")
                       .rfind("x:390 y:290", 0) == 0;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(moved);
    std::optional<vask_linux_test::rgb_image> image = vask_linux_test::xwd_root(server);
    ASSERT_TRUE(image);
    EXPECT_TRUE(pump_until([&] { return differences(*image) == 0; })) << differences(*image);

    vask_linux_test::paint_blocks(painter, 0, 50, 40, 120, 90, [](int bx, int by) {
        return 0x102030u * static_cast<uint32_t>(bx % 3 + by % 2 + 1);
    });
    image = vask_linux_test::xwd_root(server);
    ASSERT_TRUE(image);
    EXPECT_TRUE(pump_until([&] { return differences(*image) == 0; })) << differences(*image);
    XCloseDisplay(painter);
}

} // namespace
