// GoogleTest first: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "linux/x_error_trap.h"

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "linux/testing/xvfb_server.h"

namespace {

class x_error_trap_test : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.started()) << "Xvfb did not start";
        display = XOpenDisplay(server.display().c_str());
        ASSERT_NE(display, nullptr);
    }
    void TearDown() override {
        if (display) XCloseDisplay(display);
    }

    vask_linux_test::xvfb_server server;
    Display* display = nullptr;
};

// A window id that no client created.
constexpr Window no_such_window = 0x3fffff;

TEST_F(x_error_trap_test, CatchesTheErrorOfATrappedRequestOnly) {
    {
        vask_linux::x_error_trap trap(display);
        XMapWindow(display, no_such_window);
        EXPECT_TRUE(trap.failed());
        EXPECT_EQ(trap.error_code(), BadWindow);
        EXPECT_EQ(trap.request_code(), 8); // X_MapWindow
    }
    vask_linux::x_error_trap trap(display);
    XSync(display, False);
    EXPECT_FALSE(trap.failed());
}

// Each case ends with a request whose reply Xlib waits for, so the trap can
// answer without a round trip of its own.
TEST_F(x_error_trap_test, AnAwaitedReplyBringsTheErrorsBeforeIt) {
    const struct {
        const char* name;
        bool bad_map_first;
        Window geometry_of;
        int error;
    } cases[] = {
        {"replied request fails", false, no_such_window, BadDrawable},
        {"earlier request fails", true, 0, BadWindow},
        {"nothing fails", false, 0, 0},
    };
    for (const auto& c : cases) {
        vask_linux::x_error_trap trap(display);
        if (c.bad_map_first) XMapWindow(display, no_such_window);
        Window root = 0;
        int x = 0, y = 0;
        unsigned w = 0, h = 0, border = 0, depth = 0;
        XGetGeometry(display, c.geometry_of ? c.geometry_of : DefaultRootWindow(display), &root, &x,
                     &y, &w, &h, &border, &depth);
        EXPECT_EQ(trap.failed_by_reply(), c.error != 0) << c.name;
        EXPECT_EQ(trap.error_code(), c.error) << c.name;
    }
}

int outer_errors = 0;
int outer_handler(Display*, XErrorEvent*) {
    ++outer_errors;
    return 0;
}

TEST_F(x_error_trap_test, ChainsOtherConnectionsAndRestoresThePreviousHandler) {
    Display* other = XOpenDisplay(server.display().c_str());
    ASSERT_NE(other, nullptr);
    outer_errors = 0;
    const XErrorHandler before = XSetErrorHandler(outer_handler);
    {
        vask_linux::x_error_trap trap(display);
        XMapWindow(other, no_such_window);
        XSync(other, False);
        EXPECT_EQ(outer_errors, 1);
        EXPECT_FALSE(trap.failed());
    }
    EXPECT_EQ(XSetErrorHandler(before), outer_handler);
    XCloseDisplay(other);
}

TEST_F(x_error_trap_test, NestedTrapsOnThreadsKeepTheirOwnErrors) {
    std::vector<std::thread> threads;
    std::vector<int> caught(4, -1);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            Display* own = XOpenDisplay(server.display().c_str());
            if (!own) return;
            {
                vask_linux::x_error_trap outer(own);
                {
                    vask_linux::x_error_trap inner(own);
                    if (i % 2) XMapWindow(own, no_such_window);
                    caught[i] = inner.failed();
                }
                caught[i] += outer.failed() ? 10 : 0;
            }
            XCloseDisplay(own);
        });
    for (std::thread& t : threads)
        t.join();
    // The inner trap takes the error; the outer one sees nothing of it.
    EXPECT_EQ(caught, (std::vector<int>{0, 1, 0, 1}));
}

// As an encoder's thread still injecting a flood of queued keys while the
// host exits: traps come and go on other threads after the exit's static
// destructors ran. Under AddressSanitizer a registry that went with them is
// a use after free, and the child does not end with status 0. The threads
// touch no global state of Xlib's, which goes at exit as well: their
// connections are open before they start, and the trap the exiting thread
// holds keeps the handler installed.
TEST_F(x_error_trap_test, TrapsOnOtherThreadsOutliveTheExit) {
    EXPECT_EXIT(
        {
            vask_linux::x_error_trap held(display);
            std::atomic<int> made{0};
            for (int i = 0; i < 4; ++i) {
                Display* own = XOpenDisplay(server.display().c_str());
                if (!own) std::_Exit(3);
                std::thread([&made, own] {
                    for (;;) {
                        vask_linux::x_error_trap trap(own);
                        made.fetch_add(1);
                        trap.failed_by_reply();
                    }
                }).detach();
            }
            while (made.load() < 1000)
                std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
