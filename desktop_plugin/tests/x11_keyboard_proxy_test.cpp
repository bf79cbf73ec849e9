// deprecated_input_proxy_lx under a private Xvfb: a focused test window plays
// the viewer, xdotool types, and the recording decoder shows what the proxy
// made of the keys.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <thread>

#include "desktop_plugin/input/deprecated_input_proxy_lx.h"
#include "desktop_plugin/input/qt_keys.h"
#include "desktop_plugin/testing/recording_decoder.h"
#include "foundation/testing/eventually.h"
#include "foundation/testing/log_capture.h"
#include "linux/testing/xvfb_server.h"

namespace {

using desktop_test::recording_decoder;
using vask_impl::deprecated_input_proxy_lx;
using lines = std::vector<std::string>;

using tarq_test::eventually;

// A mapped top-level window of the test's own connection.
class test_window {
  public:
    test_window() : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 64, 64, 0, 0, 0);
        XSelectInput(display_, window_, StructureNotifyMask);
        XMapWindow(display_, window_);
        for (XEvent e;;) {
            XNextEvent(display_, &e);
            if (e.type == MapNotify) break;
        }
    }
    ~test_window() {
        if (display_) XCloseDisplay(display_);
    }
    void focus() {
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XSync(display_, False);
    }
    bool ready() const { return display_ != nullptr; }
    uint64_t id() const { return window_; }

  private:
    Display* display_;
    Window window_ = 0;
};

class x11_keyboard_proxy_test : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server_.started());
        env_ = std::make_unique<vask_linux_test::display_env>(server_.display());
        viewer_ = std::make_unique<test_window>();
        other_ = std::make_unique<test_window>();
        ASSERT_TRUE(viewer_->ready());
        decoder_ = tarq::make_refc<recording_decoder>();
        proxy_ = tarq::make_refc<deprecated_input_proxy_lx>(
            tarq::refc_obj<vask::input_proxy>(decoder_.raw()));
        proxy_->set_viewer_window(viewer_->id());
    }
    void TearDown() override {
        if (!proxy_) return;
        proxy_->detach();
        // The keyboard task holds the proxy until it has closed its connection,
        // which must happen before the X server goes.
        EXPECT_TRUE(eventually([&] { return proxy_.raw()->ref_count() == 1; }));
    }

    void grab() {
        viewer_->focus();
        proxy_->focus(true);
        ASSERT_TRUE(eventually([&] { return proxy_->grabbing(); }));
        decoder_->take();
    }

    vask_linux_test::xvfb_server server_;
    std::unique_ptr<vask_linux_test::display_env> env_;
    std::unique_ptr<test_window> viewer_, other_;
    tarq::refc_obj<recording_decoder> decoder_;
    tarq::refc_obj<deprecated_input_proxy_lx> proxy_;
};

// xdotool's "key shift+a" lets go of Shift before "a": the release then
// carries the keysym without Shift, and the press stays recorded until the
// focus goes. The chained commands release in the other order.
TEST_F(x11_keyboard_proxy_test, typed_keys_follow_the_rules) {
    const struct {
        const char* layout;
        std::vector<std::string> xdotool;
        bool unicode;
        lines sent;
        lines on_focus_loss;
    } rows[] = {
        {"us", {"key", "a"}, true, {"unicode down 0x61"}, {}},
        {"us", {"key", "a"}, false, {"key down 0x61", "key up 0x61"}, {}},
        {"us",
         {"key", "shift+a"},
         false,
         {"key down 0xffe1", "key down 0x41", "key up 0xffe1", "key up 0x61"},
         {"key up 0x61"}},
        {"us",
         {"keydown", "shift", "key", "a", "keyup", "shift"},
         false,
         {"key down 0xffe1", "key down 0x41", "key up 0x41", "key up 0xffe1"},
         {}},
        {"us",
         {"key", "shift+a"},
         true,
         {"key down 0xffe1", "unicode down 0x41", "key up 0xffe1"},
         {}},
        {"us",
         {"key", "ctrl+c"},
         true,
         {"key down 0xffe3", "key down 0x63", "key up 0xffe3"},
         {"key up 0x63"}},
        {"us",
         {"keydown", "ctrl", "key", "c", "keyup", "ctrl"},
         true,
         {"key down 0xffe3", "key down 0x63", "key up 0x63", "key up 0xffe3"},
         {}},
        {"us", {"key", "F1"}, true, {"key down 0xffbe", "key up 0xffbe"}, {}},
        // XLookupString gives no Latin-1 text for Greek letters: the keysym goes out.
        {"gr", {"key", "Greek_alpha"}, true, {"key down 0x7e1", "key up 0x7e1"}, {}},
    };
    for (const auto& r : rows) {
        std::vector<std::string> command{"xdotool"};
        command.insert(command.end(), r.xdotool.begin(), r.xdotool.end());
        SCOPED_TRACE(std::string(r.layout) + " " + r.xdotool.back() +
                     (r.unicode ? " unicode" : ""));
        ASSERT_TRUE(server_.run({"setxkbmap", r.layout}));
        decoder_->unicode = r.unicode;
        grab();
        ASSERT_TRUE(server_.run(command));
        EXPECT_TRUE(decoder_->wait_for(r.sent.size()));
        EXPECT_EQ(decoder_->take(), r.sent);
        proxy_->focus(false);
        EXPECT_TRUE(eventually([&] { return !proxy_->grabbing(); }));
        lines after = r.on_focus_loss;
        after.push_back("focus 0");
        EXPECT_EQ(decoder_->take(), after);
    }
}

TEST_F(x11_keyboard_proxy_test, focus_loss_releases_the_key_without_modifiers) {
    decoder_->unicode = false;
    grab();
    ASSERT_TRUE(server_.run({"xdotool", "keydown", "shift+a"}));
    EXPECT_TRUE(decoder_->wait_for(2));
    proxy_->focus(false);
    EXPECT_TRUE(decoder_->wait_for(5));
    // Shift_L is its own key without modifiers; "A" was the key of "a".
    EXPECT_EQ(decoder_->take(), (lines{"key down 0xffe1", "key down 0x41", "key up 0x61",
                                       "key up 0xffe1", "focus 0"}));
    ASSERT_TRUE(server_.run({"xdotool", "keyup", "shift+a"}));
}

TEST_F(x11_keyboard_proxy_test, a_window_without_focus_is_not_grabbed) {
    tarq_test::log_capture log;
    other_->focus();
    proxy_->focus(true);
    EXPECT_TRUE(eventually([&] {
        return log.has("kb_input_task: viewer window not focused; using the host's key events");
    }));
    EXPECT_FALSE(proxy_->grabbing());
    ASSERT_TRUE(server_.run({"xdotool", "key", "a"}));
    // Without the grab the host's own key events are translated.
    proxy_->key_event(vask_impl::qt::event_key_press, 'A', 0, 'a');
    EXPECT_EQ(decoder_->take(), (lines{"focus 1", "key down 0x61"}));
}

TEST_F(x11_keyboard_proxy_test, no_x_server_falls_back_to_the_host_key_events) {
    tarq_test::log_capture log;
    vask_linux_test::display_env nowhere(":65000");
    proxy_->focus(true);
    EXPECT_TRUE(eventually(
        [&] { return log.has("kb_input_task: no display; using the host's key events"); }));
    proxy_->key_event(vask_impl::qt::event_key_press, vask_impl::qt::key_f1, 0, 0);
    EXPECT_EQ(decoder_->take(), (lines{"focus 1", "key down 0xffbe"}));
    // A later focus gain tries again.
    const auto failures = [&] {
        const lines taken = log.lines();
        return std::count(taken.begin(), taken.end(),
                          "kb_input_task: no display; using the host's key events");
    };
    proxy_->focus(false);
    proxy_->focus(true);
    EXPECT_TRUE(eventually([&] { return failures() == 2; }));
}

} // namespace
