/*
 * Tests the rule that a process started with the session_switch option is terminated once its
 * session is not the console, while others are left alone. Each watched object registers a control
 * and a callback with the process-wide console, then plays a process's life through the callbacks;
 * terminations are counted and passed-on events are logged. The single test moves the console from
 * unknown to s1, s2 and s3, and each step builds on the state before it.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "daemon/console/os_sys_console.h"

namespace {

using daemon_impl::os_sys_console;

class counting_ctrl final : public daemon_impl::os_proc_ctrl {
  public:
    void terminate() override { ++terminates; }
    std::atomic<int> terminates{0};
};

class inner_cb final : public daemon_impl::os_proc_cb {
  public:
    void starting() override { log += "starting;"; }
    void error(const char* text) override { log += std::string("error ") + text + ";"; }
    void session(const std::string& id) override { log += "session " + id + ";"; }
    void started(int64_t) override { log += "started;"; }
    void stopped(int32_t status) override { log += "stopped " + std::to_string(status) + ";"; }
    void cout(const std::string&) override { log += "cout;"; }
    std::string log;
};

// monitor() may replace callbacks with an object that filters events for a watched process.
// Keeping inner separately lets the test compare what was sent with what got through.
struct watched {
    tarq::refc_obj<counting_ctrl> control{new counting_ctrl};
    tarq::refc_obj<inner_cb> inner{new inner_cb};
    tarq::refc_obj<daemon_impl::os_proc_cb> callbacks{inner.raw()};

    // A null option leaves session_switch out of the map altogether, which is the unwatched case.
    explicit watched(const char* option) {
        std::map<std::string, std::string> options;
        if (option) options["session_switch"] = option;
        os_sys_console::instance().monitor(options, control, callbacks);
    }
    void run_in(const std::string& session) {
        callbacks->starting();
        callbacks->session(session);
        callbacks->started(42);
        callbacks->cout("x");
    }
};

// One process walks the whole story, since the console is process-wide.
TEST(daemon_console, only_the_console_keeps_its_watched_processes) {
    auto& console = os_sys_console::instance();
    watched early("1");
    early.run_in("s1");
    EXPECT_EQ(early.control->terminates, 1) << "no console is known yet";

    // The starting text shows that get_console overwrites it, here with an empty string as no
    // console is set. The future is fulfilled by the next set_console.
    std::string current = "unset";
    tarq::fut<std::string> next = console.get_console(current);
    EXPECT_EQ(current, "");
    console.set_console("s1");
    EXPECT_EQ(next.get(), "s1");
    EXPECT_TRUE(console.is_console("s1"));

    watched in_console("yes");
    in_console.run_in("s1");
    watched elsewhere("yes");
    elsewhere.run_in("s2");
    watched unwatched(nullptr);
    unwatched.run_in("s2");
    EXPECT_EQ(in_console.control->terminates, 0);
    EXPECT_EQ(elsewhere.control->terminates, 1);
    EXPECT_EQ(in_console.inner->log, "session s1;started;") << "no starting, no cout passed on";
    EXPECT_EQ(unwatched.inner->log, "starting;session s2;started;cout;");

    console.set_console("s1");
    EXPECT_EQ(in_console.control->terminates, 0) << "the same console again changes nothing";
    console.set_console("s2");
    // The console has left s1, so the process there is ended, though it was spared while s1 was
    // current.
    EXPECT_EQ(in_console.control->terminates, 1);
    EXPECT_EQ(unwatched.control->terminates, 0);
    in_console.callbacks->stopped(0);
    // The second report must be swallowed; the log below holds a single "stopped 0".
    in_console.callbacks->stopped(0);
    EXPECT_EQ(in_console.inner->log, "session s1;started;stopped 0;") << "reported once";

    console.set_console("s3");
    EXPECT_EQ(in_console.control->terminates, 1) << "a stopped process is no longer watched";
}

} // namespace
