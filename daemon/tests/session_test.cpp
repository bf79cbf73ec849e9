// The console of seat0 and commands in user sessions, against two graphical
// sessions that session_harness.sh sets up in the private mount namespace:
// dbusmock's logind on a private system bus, logind's files, a session bus
// and a graphical leader per user, and a busctl that records who runs it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "daemon/callers/pipe_info.h"
#include "daemon/console/os_sys_console.h"
#include "daemon/logind/console_session.h"
#include "daemon/os/os_sys_impl_v2.h"
#include "daemon/os/proc_ctrl.h"
#include "daemon/package/verify.h"
#include "daemon/proc/child.h"
#include "daemon/testing/bus_fixture.h"
#include "daemon/testing/daemon_run.h"
#include "daemon/testing/private_root.h"
#include "daemon/testing/service_process.h"
#include "daemon/testing/session_harness.h"
#include "daemon/testing/test_key.h"
#include "foundation/base/clock.h"
#include "foundation/fs/config_store.h"
#include "foundation/json/zarnjson.h"
#include "foundation/process/system_info.h"
#include "foundation/task/scheduler_pool.h"
#include "foundation/task/task.h"
#include "foundation/testing/eventually.h"
#include "foundation/testing/fs_test_util.h"
#include "foundation/testing/log_capture.h"

namespace {

using daemon_impl::sdbus_helper;
using daemon_test::harness;
using daemon_test::lines_of;
using daemon_test::printed_process;
using daemon_test::running;
using daemon_test::slurp;
using daemon_test::uid_of;
using tarq_test::eventually;

constexpr const char* login1 = "/org/freedesktop/login1";
// Starts that go through busctl and an agent may take this long on a loaded machine.
constexpr std::chrono::milliseconds start_wait{30000};

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new daemon_test::harness_environment);

std::string session_path(const std::string& id) {
    return std::string(login1) + "/session/" + id;
}

// ---- console and seat tracking ----------------------------------------------

TEST(daemon_seat, the_console_must_be_an_active_x11_session_of_seat0) {
    harness& h = harness::get();
    REQUIRE_HARNESS(h);
    sdbus_helper& sd = sdbus_helper::instance();
    const std::string session = "org.freedesktop.login1.Session";
    const std::string seat = "org.freedesktop.login1.Seat";
    const std::string s1 = session_path("s1"), s2 = session_path("s2");
    const std::string seat0 = std::string(login1) + "/seat/seat0";
    // Each case: property, broken value, good value, failure.
    struct case_t {
        std::string object, interface, name, change, undo, failure;
    };
    const case_t cases[] = {
        {s1, session, "Type", "s wayland", "s x11", "session invalid - switch to X11 (line:433)"},
        {s1, session, "State", "s online", "s active", "session invalid (line:426)"},
        {s1, session, "Id", "s zz", "s s1", "session invalid (line:442)"},
        {s1, session, "Seat", "'(so)' seat1 " + std::string(login1) + "/seat/seat1",
         "'(so)' seat0 " + seat0, "session invalid (line:459)"},
        {seat0, seat, "ActiveSession", "'(so)' s9 " + session_path("s9"), "'(so)' s1 " + s1,
         "cannot read property (line:559)"},
    };
    EXPECT_EQ(daemon_impl::read_active_session(sd), (daemon_impl::session_ref{"s1", s1}));
    for (const case_t& c : cases) {
        h.set(c.object, c.interface, c.name, c.change);
        EXPECT_EQ(tarq_test::failure_of([&] { daemon_impl::read_active_session(sd); }), c.failure)
            << c.name << " " << c.change;
        h.set(c.object, c.interface, c.name, c.undo);
    }
    // The id of one session with the object of another: logind's GetSession disagrees.
    h.update(s2, session, "2 State s active Id s s1");
    h.set(seat0, seat, "ActiveSession", "'(so)' s1 " + s2);
    EXPECT_EQ(tarq_test::failure_of([&] { daemon_impl::read_active_session(sd); }),
              "session invalid (line:451)");
    h.update(s2, session, "2 State s online Id s s2");
    h.set(seat0, seat, "ActiveSession", "'(so)' s1 " + s1);
    EXPECT_EQ(daemon_impl::read_active_console(sd).user, "vaskh1");
}

std::atomic<int> handled{0};
void count_handling(sdbus_helper& sd) {
    sd.clear_pending();
    ++handled;
}

TEST(daemon_seat, a_burst_of_signals_is_handled_once_after_the_debounce) {
    auto sd = tarq::make_refc<sdbus_helper>();
    const int64_t first = tarq::relative_time();
    for (int i = 0; i < 10; ++i)
        daemon_impl::schedule_debounced(*sd, daemon_impl::console_debounce_ms, &count_handling);
    ASSERT_TRUE(eventually([] { return handled.load() == 1; }));
    EXPECT_GE(tarq::relative_time() - first, daemon_impl::console_debounce_ms);
    // The next burst, after the handling cleared the mark, is handled once more.
    daemon_impl::schedule_debounced(*sd, 1, &count_handling);
    ASSERT_TRUE(eventually([] { return handled.load() == 2; }));
    // Nothing of the first burst is left: a task queued after every timer of it finds 2.
    tarq::fut<int> later;
    daemon_impl::post_delayed(daemon_impl::os_queue(), daemon_impl::console_debounce_ms,
                              [later]() mutable { later.set_value(handled.load()); });
    EXPECT_EQ(later.wait(tarq_test::default_wait.count(), true), 2);
}

// The seat watch of the service, on a connection of its own.
void watch_seat0(sdbus_helper& sd) {
    ASSERT_TRUE(sd.open_watch_connection());
    ASSERT_TRUE(sd.match_properties_changed(std::string(login1) + "/seat/seat0",
                                            &daemon_impl::on_seat0_signal));
    tarq::refc_obj<sdbus_helper> keep(&sd);
    tarq::post_task(tarq::log_ctx("test"), tarq::scheduler_pool(), [keep] { keep->event_loop(); });
}

TEST(daemon_seat, console_changes_reach_the_console_monitor) {
    harness& h = harness::get();
    REQUIRE_HARNESS(h);
    tarq_test::log_capture log;
    sdbus_helper& sd = sdbus_helper::instance();
    auto& monitor = daemon_impl::os_sys_console::instance();
    watch_seat0(sd);
    // The subscription's first call counts as a change.
    ASSERT_TRUE(eventually([&] { return monitor.is_console("s1"); }));
    EXPECT_TRUE(
        log.has("sdbus: new active session info: [s1, " + session_path("s1") + ", vaskh1]"));

    h.run("activate 2");
    ASSERT_TRUE(eventually([&] { return monitor.is_console("s2"); }));
    EXPECT_EQ(sd.active_session().user, "vaskh2");

    // A change of something else on seat0: handled, same console.
    h.update(std::string(login1) + "/seat/seat0", "org.freedesktop.login1.Seat",
             "1 IdleHint b true");
    ASSERT_TRUE(eventually([&] { return log.has("sdbus: session same"); }));

    // A Wayland session is never the console; the old one stays while the handler retries.
    h.update(session_path("s1"), "org.freedesktop.login1.Session", "1 Type s wayland");
    h.run("activate 1");
    const std::string refused =
        "sdbus_console: session invalid:wayland - s1, " + session_path("s1");
    ASSERT_TRUE(eventually([&] { return count_of(log.lines(), refused) >= 2; }, start_wait))
        << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(monitor.is_console("s2"));
    EXPECT_EQ(count_of(log.lines(),
                       "sdbus: new active session info: [s1, " + session_path("s1") + ", vaskh1]"),
              1u);
    h.update(session_path("s1"), "org.freedesktop.login1.Session", "1 Type s x11");
}

// ---- starting commands in user sessions -------------------------------------

// Records what reached it; the command runs nowhere.
class recording_cb final : public daemon_impl::os_proc_cb {
  public:
    void error(const char* text) override { add(std::string("error ") + text); }
    void session(const std::string& id) override { add("session " + id); }
    void started(int64_t pid) override { add("started " + std::to_string(pid)); }
    void stopped(int32_t status) override { add("stopped " + std::to_string(status)); }
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> g(mutex_);
        return events_;
    }
    bool has(const std::string& event) const { return count_of(events(), event) > 0; }

  private:
    void add(std::string event) {
        std::lock_guard<std::mutex> g(mutex_);
        events_.push_back(std::move(event));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

class recording_ctrl final : public daemon_impl::os_proc_ctrl {
  public:
    void terminate() override { ++terminated; }
    std::atomic<int> terminated{0};
};

// An agent that "connects" once the session bus has run the activation
// script for its user, which leaves a file named after the user's uid.
class fake_agents final : public daemon_impl::agent_directory {
  public:
    struct agent final : daemon_impl::session_agent {
        tarq::refc_obj<daemon_impl::os_proc_ctrl>
        run_control(const tarq::refc_obj<daemon_impl::os_proc_cb>& cb,
                    const daemon_impl::options_map&, const std::string& binary,
                    const std::vector<std::string>&) override {
            std::lock_guard<std::mutex> g(mutex);
            runs.push_back(binary);
            callbacks.push_back(cb);
            controls.push_back(tarq::make_refc<recording_ctrl>());
            return controls.back();
        }
        std::mutex mutex;
        std::vector<std::string> runs;
        std::vector<tarq::refc_obj<daemon_impl::os_proc_cb>> callbacks;
        std::vector<tarq::refc_obj<recording_ctrl>> controls;
    };

    explicit fake_agents(const harness& h) : h_(h) {
        daemon_impl::set_agent_directory(this);
        const std::string script = h.dir() + "/fake_agent.sh";
        std::filesystem::create_directories(h.dir() + "/agents");
        ::chmod((h.dir() + "/agents").c_str(), 01777);
        // It ends at once without the bus name; a failing status lets the bus answer at once.
        std::ofstream(script) << "#!/bin/sh\ntouch " << h.dir() << "/agents/$(id -u)\nexit 3\n";
        ::chmod(script.c_str(), 0755);
        std::ofstream("/usr/share/dbus-1/services/com.vask.daemon.service")
            << "[D-BUS Service]\nName=com.vask.daemon\nExec=" << script << "\n";
    }
    ~fake_agents() { daemon_impl::set_agent_directory(nullptr); }

    tarq::refc_obj<daemon_impl::session_agent> find_agent(const std::string& session) override {
        const std::string uid = h_.fact("uid" + session.substr(1));
        if (!connects || !std::filesystem::exists(h_.dir() + "/agents/" + uid)) return {};
        return agents[session];
    }

    bool connects = true;
    std::map<std::string, tarq::refc_obj<agent>> agents{{"s1", tarq::make_refc<agent>()},
                                                        {"s2", tarq::make_refc<agent>()}};

  private:
    const harness& h_;
};

daemon_impl::os_sys_impl_v2& layer() {
    return daemon_impl::os_sys_impl_v2::instance();
}

const std::string command = "/opt/vask_daemon/packages/pkg/cmd.sh";

// The log prefix "proc.N." of a control of this layer.
std::string control_name(const tarq::refc_obj<daemon_impl::os_proc_ctrl>& control) {
    return static_cast<const daemon_impl::proc_ctrl*>(control.raw())->name();
}

TEST(daemon_session_start, two_requests_start_busctl_once_as_the_session_user) {
    harness& h = harness::get();
    REQUIRE_HARNESS(h);
    fake_agents agents(h);
    tarq_test::log_capture log;
    auto first = tarq::make_refc<recording_cb>();
    auto second = tarq::make_refc<recording_cb>();
    layer().start(first, {{"session", "console"}}, command, {});
    layer().start(second, {}, command, {});
    auto& s1 = *agents.agents["s1"];
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard<std::mutex> g(s1.mutex);
            return s1.runs.size() == 2;
        },
        start_wait))
        << ::testing::PrintToString(log.lines());
    EXPECT_EQ(h.busctl_runs(), std::vector<std::string>{h.busctl_run_as(1)})
        << "once, as the session's user and groups, with the minimal environment";
    const auto lines = log.lines();
    EXPECT_EQ(count_of(lines, "proc.0.run: starting agent in: s1") +
                  count_of(lines, "proc.1.run: starting agent in: s1"),
              1u);
    EXPECT_EQ(count_of(lines, "proc.0.run: waiting agent in: s1") +
                  count_of(lines, "proc.1.run: waiting agent in: s1"),
              1u);
    EXPECT_TRUE(log.has("proc.0.run: gui leader: " + h.fact("gui1")) ||
                log.has("proc.1.run: gui leader: " + h.fact("gui1")));
    EXPECT_TRUE(first->events().empty()) << "the agent reports from here on";
}

TEST(daemon_session_start, no_agent_after_the_start_fails_the_request) {
    harness& h = harness::get();
    REQUIRE_HARNESS(h);
    fake_agents agents(h);
    agents.connects = false;
    auto cb = tarq::make_refc<recording_cb>();
    layer().start(cb, {{"session", "s2"}}, command, {});
    ASSERT_TRUE(eventually([&] { return !cb->events().empty(); }, start_wait));
    EXPECT_EQ(cb->events(), std::vector<std::string>{"error agent is not running"});
    EXPECT_EQ(h.busctl_runs(), std::vector<std::string>{h.busctl_run_as(2)});

    struct case_t {
        daemon_impl::options_map options;
        std::string binary;
    };
    for (const case_t& c : {case_t{{{"session", "s7"}}, command}, case_t{{}, "/nonexistent/cmd"}}) {
        auto refused = tarq::make_refc<recording_cb>();
        layer().start(refused, c.options, c.binary, {});
        ASSERT_TRUE(eventually([&] { return !refused->events().empty(); }));
        EXPECT_EQ(refused->events(), std::vector<std::string>{"error cannot start executable"})
            << c.binary;
    }
    EXPECT_EQ(h.busctl_runs().size(), 1u) << "a refused request starts nothing";
}

// A process of user 1 that claims user 2's session, home and bus, under the
// leader that logind names for session 2.
TEST(daemon_session_start, a_graphical_leader_of_another_user_is_never_used) {
    harness& h = harness::get();
    REQUIRE_HARNESS(h);
    fake_agents agents(h);
    tarq_test::log_capture log;
    // The decoy's child ends with it (--pdeathsig), so both end with the object.
    const daemon_test::started_process leader(
        "setpriv --reuid=" + h.fact("uid1") + " --regid=" + h.fact("gid1") +
            " --init-groups sh -c 'env -i HOME=" + h.dir() +
            "/home2 DISPLAY=:9 XAUTHORITY=/x XDG_RUNTIME_DIR=/x "
            "DBUS_SESSION_BUS_ADDRESS=unix:path=/x XDG_SESSION_ID=s2 XDG_VTNR=2 "
            "setpriv --pdeathsig KILL sleep 1000 & wait'",
        "/dev/null");
    ASSERT_TRUE(leader.started());
    const std::string decoy = std::to_string(leader.pid());
    std::string child;
    ASSERT_TRUE(eventually([&] {
        child = tarq::popen_read("ps --no-headers -o pid --ppid " + decoy + " | tr -d ' '");
        return !child.empty();
    }));
    const std::string session = "org.freedesktop.login1.Session";
    h.update(session_path("s2"), session, "1 Leader u " + decoy);
    auto cb = tarq::make_refc<recording_cb>();
    auto control = layer().start_with_control(cb, {{"session", "s2"}}, command, {});
    ASSERT_TRUE(eventually([&] { return !cb->events().empty(); }));
    EXPECT_EQ(cb->events(), std::vector<std::string>{"error cannot start executable"});
    EXPECT_TRUE(log.has(control_name(control) + "run: gui leader of another user: " + child));
    EXPECT_TRUE(h.busctl_runs().empty()) << "nothing runs for a session it cannot vouch for";
    h.update(session_path("s2"), session, "1 Leader u " + h.fact("leader2"));
}

TEST(daemon_session_start, terminate_during_the_agent_start_ends_the_agent_side_command) {
    harness& h = harness::get();
    REQUIRE_HARNESS(h);
    fake_agents agents(h);
    auto control = layer().start_with_control(tarq::make_refc<recording_cb>(),
                                              {{"session_switch", "1"}}, command, {});
    control->terminate();
    auto& s1 = *agents.agents["s1"];
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard<std::mutex> g(s1.mutex);
            return !s1.controls.empty() && s1.controls[0]->terminated == 1;
        },
        start_wait));
    control->terminate();
    // A terminate posted after the second one has run changes nothing.
    tarq::start_task(daemon_impl::os_queue(), [] { return 0; }).wait(10000, true);
    EXPECT_EQ(s1.controls[0]->terminated, 1);
}

TEST(daemon_session_start, busctl_ended_by_a_signal) {
    harness& h = harness::get();
    REQUIRE_HARNESS(h);
    fake_agents agents(h);
    agents.connects = false;
    tarq_test::log_capture log;
    struct case_t {
        const char* signal;
        const char* status;
    };
    for (const case_t& c : {case_t{"KILL", "0"}, case_t{"SEGV", "-11"}}) {
        std::ofstream(h.dir() + "/busctl.signal") << c.signal;
        auto cb = tarq::make_refc<recording_cb>();
        auto control = layer().start_with_control(cb, {}, command, {});
        ASSERT_TRUE(eventually([&] { return !cb->events().empty(); }, start_wait)) << c.signal;
        bool found = false;
        for (const std::string& line : log.lines())
            found = found || (line.find(".agnt: stop: ") != std::string::npos &&
                              line.substr(line.find(".agnt: stop: ") + 13) == c.status);
        EXPECT_TRUE(found) << c.signal;
        EXPECT_EQ(cb->events(), std::vector<std::string>{"error agent is not running"});
    }
}

TEST(daemon_session_start, attach_watches_a_running_process) {
    harness& h = harness::get();
    REQUIRE_HARNESS(h);
    daemon_impl::pipe_info caller;
    auto null_cb = tarq::make_refc<recording_cb>();
    layer().attach(caller, null_cb, {});
    EXPECT_EQ(null_cb->events(), std::vector<std::string>{"error null process provided"});

    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    caller.pid = gone;
    auto gone_cb = tarq::make_refc<recording_cb>();
    layer().attach(caller, gone_cb, {});
    EXPECT_EQ(gone_cb->events(), std::vector<std::string>{"error invalid process provided"});

    struct case_t {
        const char* env;
        std::string session;
    };
    for (const case_t& c : {case_t{"XDG_SESSION_ID=s2", "s2"}, case_t{"", "invalid"}}) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (*c.env)
                ::execl("/usr/bin/env", "env", "-i", c.env, "/bin/sleep", "1000", nullptr);
            else
                ::execl("/usr/bin/env", "env", "-i", "/bin/sleep", "1000", nullptr);
            ::_exit(127);
        }
        // The child's environment is the new one once it runs sleep.
        ASSERT_TRUE(eventually(
            [&] { return slurp("/proc/" + std::to_string(pid) + "/comm") == "sleep\n"; }));
        caller.pid = pid;
        auto cb = tarq::make_refc<recording_cb>();
        layer().attach(caller, cb, {});
        ASSERT_TRUE(eventually([&] { return cb->events().size() == 2; }));
        EXPECT_EQ(cb->events(), (std::vector<std::string>{"session " + c.session,
                                                          "started " + std::to_string(pid)}));
        ::kill(pid, SIGTERM);
        ASSERT_TRUE(eventually([&] { return cb->events().size() == 3; }));
        EXPECT_EQ(cb->events().back(), "stopped 0");
        ::waitpid(pid, nullptr, 0);
    }
}

} // namespace

// ---- end to end: the service, the tool and the agents ------------------------

// The commands recorded so far that still run, with their uids.
std::map<std::string, std::string> running_commands(const harness& h) {
    std::map<std::string, std::string> out;
    for (const std::string& pid : lines_of(slurp(h.dir() + "/cmd.pids")))
        if (running(pid, daemon_test::sleeping_command)) out[pid] = uid_of(pid);
    return out;
}

bool all_run_as(const std::map<std::string, std::string>& commands, std::size_t n,
                const std::string& uid) {
    if (commands.size() != n) return false;
    for (const auto& [pid, owner] : commands)
        if (owner != uid) return false;
    return true;
}

TEST(daemon_session_end_to_end, commands_run_in_the_console_session_and_follow_it) {
    harness& h = harness::get();
    REQUIRE_HARNESS(h);
    std::filesystem::remove("/usr/share/dbus-1/services/com.vask.daemon.service");
    daemon_test::daemon_copy daemon("/tmp/vask-e2e");
    const std::string log = daemon.folder() + "/vask_daemon.out";
    h.run("service " + daemon.launcher());
    // Commands that ask for the console start once the service knows it.
    ASSERT_TRUE(eventually(
        [&] { return slurp(log).find("sdbus: new active session info: [s1") != std::string::npos; },
        start_wait))
        << slurp(log);

    // Two requests at once: one agent start between them.
    const std::string start = daemon.launcher() + " --instance-start ";
    const std::string options = " pkg cmd 'continuous=true&session_switch=1'";
    tarq::popen_read("cd / && (" + start + "i1" + options + " & " + start + "i2" + options +
                     " & wait) >/dev/null 2>&1");
    ASSERT_TRUE(
        eventually([&] { return all_run_as(running_commands(h), 2, h.fact("uid1")); }, start_wait))
        << slurp(log);
    EXPECT_EQ(h.busctl_runs(), std::vector<std::string>{h.busctl_run_as(1)});
    const std::string status = tarq::popen_read(
        "setpriv --reuid=" + h.fact("uid1") + " --regid=" + h.fact("gid1") + " --init-groups " +
        h.dir() + "/bin/busctl.real --address=" + h.fact("bus1") + " status com.vask.daemon 2>&1");
    EXPECT_NE(status.find("\nUID=" + h.fact("uid1") + "\n"), std::string::npos) << status;
    const auto first = running_commands(h);

    // The console moves to user 2: the commands end and start again in its session.
    h.run("activate 2");
    ASSERT_TRUE(eventually(
        [&] {
            const auto now = running_commands(h);
            for (const auto& [pid, uid] : first)
                if (now.count(pid)) return false;
            return all_run_as(now, 2, h.fact("uid2"));
        },
        start_wait))
        << slurp(log);
    EXPECT_EQ(h.busctl_runs(), (std::vector<std::string>{h.busctl_run_as(1), h.busctl_run_as(2)}));
    // End the commands with their records, so that the service starts nothing more.
    tarq::popen_read(daemon.launcher() + " --instance-delete i1 >/dev/null 2>&1; " +
                     daemon.launcher() + " --instance-delete i2 >/dev/null 2>&1");
}

namespace {

// A package of commands that leave "<instance id> <pid>" in DIR/marks, and
// that name no "session" among the options they allow; agents as the
// service installs them.
void write_marking_package(const harness& h) {
    std::filesystem::remove("/usr/share/dbus-1/services/com.vask.daemon.service");
    const std::string folder = "/opt/vask_daemon/packages/marks";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/cmd.sh")
        << "#!/bin/sh\necho \"$1 $$\" >>" << h.dir() << "/marks\nexec sleep 100000\n";
    ::chmod((folder + "/cmd.sh").c_str(), 0755);
    std::ofstream(folder + "/vask_daemon.json")
        << R"({"commands": {"cmd": {"binary": "cmd.sh", "args": ["%DAEMON_ID%"],
              "options_allow": ["continuous", "session_switch"]}}})";
    std::ofstream(h.dir() + "/marks").close();
    ::chmod((h.dir() + "/marks").c_str(), 0666);
}

// The marked commands of one instance that still run, with their uids.
std::map<std::string, std::string> marked(const harness& h, const std::string& instance) {
    std::map<std::string, std::string> out;
    for (const std::string& line : lines_of(slurp(h.dir() + "/marks"))) {
        const auto space = line.find(' ');
        const std::string pid = line.substr(space + 1);
        if (line.substr(0, space) == instance && running(pid, daemon_test::sleeping_command))
            out[pid] = uid_of(pid);
    }
    return out;
}

// The root service as a child of the test, from the launcher's own folder.
using root_service = daemon_test::service_process;

// The command-line tool as user n, inside that user's session sN.
std::string tool_as(const harness& h, int n, const std::string& launcher, const std::string& args) {
    const std::string user = std::to_string(n);
    return tarq::popen_read("cd / && setpriv --reuid=" + h.fact("uid" + user) +
                            " --regid=" + h.fact("gid" + user) +
                            " --init-groups env -i PATH=/usr/bin:/bin XDG_SESSION_ID=s" + user +
                            " " + launcher + " " + args + " 2>&1");
}

bool one_runs_as(const std::map<std::string, std::string>& commands, const std::string& uid) {
    return commands.size() == 1 && commands.begin()->second == uid;
}

} // namespace

// Desktop users, not root, through the real dispatcher and service: each
// instance runs as its creator in its creator's session, whoever holds the
// console and however often the command restarts.
TEST(daemon_session_end_to_end, a_desktop_users_instance_runs_only_as_that_user) {
    harness& h = harness::get();
    REQUIRE_HARNESS(h);
    write_marking_package(h);
    daemon_test::daemon_copy daemon("/tmp/vask-e2e-users");
    root_service service(daemon);
    ASSERT_TRUE(service.knows_console()) << service.log();

    // User 1 holds the console; user 2 asks for its own session.
    EXPECT_NE(tool_as(h, 1, daemon.launcher(), "--instance-start u1 marks cmd continuous=true")
                  .find("agnt file: /"),
              std::string::npos);
    EXPECT_NE(tool_as(h, 2, daemon.launcher(),
                      "--instance-start u2 marks cmd 'continuous=true&session=s2'")
                  .find("agnt file: /"),
              std::string::npos);
    const std::map<std::string, std::string> creators{{"u1", h.fact("uid1")},
                                                      {"u2", h.fact("uid2")}};
    const auto each_runs_as_its_creator = [&] {
        for (const auto& [instance, uid] : creators)
            if (!one_runs_as(marked(h, instance), uid)) return false;
        return true;
    };
    ASSERT_TRUE(eventually(each_runs_as_its_creator, start_wait)) << service.log();

    const auto first = std::make_pair(marked(h, "u1"), marked(h, "u2"));
    for (const char* console : {"2", "1"}) {
        h.run(std::string("activate ") + console);
        ASSERT_TRUE(eventually(
            [&] {
                return service.logged("sdbus: new active session info: [s" + std::string(console) +
                                      ", ");
            },
            start_wait));
    }
    // A console change that came to them would have ended them by now.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(std::make_pair(marked(h, "u1"), marked(h, "u2")), first);

    // Each restart, too, runs as the creator.
    for (const auto& [instance, uid] : creators) {
        const std::string old = marked(h, instance).begin()->first;
        printed_process(old, daemon_test::sleeping_command).kill();
        ASSERT_TRUE(eventually(
            [&, instance = instance, uid = uid] {
                const auto now = marked(h, instance);
                return one_runs_as(now, uid) && !now.count(old);
            },
            start_wait))
            << instance << " " << service.log();
    }
    for (int n : {1, 2})
        tool_as(h, n, daemon.launcher(), "--instance-delete u" + std::to_string(n));
    EXPECT_TRUE(each_runs_as_its_creator());
}

// An agent that ends takes its commands along, and so does every agent when
// the service ends: afterwards exactly one copy of the instance runs.
TEST(daemon_session_end_to_end, one_copy_runs_after_the_agent_or_the_service_is_killed) {
    harness& h = harness::get();
    REQUIRE_HARNESS(h);
    write_marking_package(h);
    daemon_test::daemon_copy daemon("/tmp/vask-e2e-kill");
    auto service = std::make_unique<root_service>(daemon);
    ASSERT_TRUE(service->knows_console()) << service->log();
    tool_as(h, 1, daemon.launcher(), "--instance-start k1 marks cmd continuous=true");
    std::string copy;
    ASSERT_TRUE(eventually(
        [&] {
            const auto now = marked(h, "k1");
            copy = now.empty() ? "" : now.begin()->first;
            return now.size() == 1;
        },
        start_wait))
        << service->log();
    // The one copy that runs, once it is another than the one before.
    const auto one_new_copy = [&] {
        const auto now = marked(h, "k1");
        if (now.size() != 1 || now.count(copy)) return false;
        copy = now.begin()->first;
        return true;
    };

    printed_process(copy, daemon_test::sleeping_command).kill_parent();
    // An error restart comes 10 s after the start.
    ASSERT_TRUE(eventually(one_new_copy, std::chrono::milliseconds(45000))) << service->log();

    service->kill();
    service = std::make_unique<root_service>(daemon);
    // The first scan comes 15 s after the service's start.
    ASSERT_TRUE(eventually(one_new_copy, std::chrono::milliseconds(60000))) << service->log();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(marked(h, "k1").size(), 1u);
    tool_as(h, 1, daemon.launcher(), "--instance-delete k1");
}

// Nothing can be bound at the agent socket's name (a mount point there): the
// service serves without its agents and opens the channel once it can.
TEST(daemon_session_end_to_end, the_service_serves_while_its_agent_channel_cannot_open) {
    harness& h = harness::get();
    REQUIRE_HARNESS(h);
    write_marking_package(h);
    const std::string name = "/tmp/vask_daemon_hlp.ipc";
    std::filesystem::create_directories(name);
    ASSERT_EQ(::mount("tmpfs", name.c_str(), "tmpfs", 0, "mode=0755"), 0);
    daemon_test::daemon_copy daemon("/tmp/vask-e2e-channel");
    root_service service(daemon);
    ASSERT_TRUE(eventually([&] { return service.logged("cannot open the agent channel"); }))
        << service.log();
    EXPECT_NE(tool_as(h, 1, daemon.launcher(), "--daemon-info").find("Compiled date"),
              std::string::npos)
        << service.log();
    ::umount(name.c_str());
    tool_as(h, 1, daemon.launcher(), "--instance-start c1 marks cmd continuous=true");
    EXPECT_TRUE(eventually([&] { return one_runs_as(marked(h, "c1"), h.fact("uid1")); },
                           std::chrono::milliseconds(45000)))
        << service.log();
    tool_as(h, 1, daemon.launcher(), "--instance-delete c1");
}

// The restart chain of a desktop user who is no administrator, through the
// real dispatcher and service: install a package signed with the production
// key, check it, start its command, which runs as that user.
TEST(daemon_session_end_to_end, a_desktop_user_installs_checks_and_starts_a_signed_package) {
    harness& h = harness::get();
    REQUIRE_HARNESS(h);
    write_marking_package(h);
    // In the private /etc, where the service reads it.
    tarq::set_config_string_ex(tarq::config_scope_system, daemon_impl::production_key_setting,
                               daemon_test::key().blob_base64, false);
    tarq_test::temp_tree tree;
    ::chmod(tree.root().c_str(), 0755);
    const std::string script =
        tree.write("cmd.sh", slurp("/opt/vask_daemon/packages/marks/cmd.sh"));
    ::chmod(script.c_str(), 0755);
    zarnjson::element manifest;
    manifest.parse(R"({"files":[{"src":"cmd.sh","hash":""}],
                       "commands":{"cmd":{"binary":"cmd.sh","args":["%DAEMON_ID%"],
                                          "options_allow":["continuous"]}}})");
    manifest.at_path("files[0].hash").make_string() = daemon_test::sha512_base64(script);
    daemon_test::sign(manifest, tree);
    const std::string path = tree.write("vask_daemon.json", manifest.to_string());
    ::chmod(path.c_str(), 0644);

    daemon_test::daemon_copy daemon("/tmp/vask-e2e-install");
    root_service service(daemon);
    ASSERT_TRUE(service.knows_console()) << service.log();
    const std::string installed = tool_as(h, 1, daemon.launcher(), "--package-install " + path);
    const std::string marker = "package id: ";
    ASSERT_NE(installed.find(marker), std::string::npos) << installed << service.log();
    std::string id = installed.substr(installed.find(marker) + marker.size());
    id = id.substr(0, id.find_first_of(" \n"));
    // The service's log reaches its file on a thread of its own, maybe after the reply.
    EXPECT_TRUE(eventually(
        [&] { return service.logged("install of " + path + " for uid " + h.fact("uid1")); }));
    EXPECT_NE(tool_as(h, 1, daemon.launcher(), "--package-check " + path).find("installed: 1"),
              std::string::npos);
    tool_as(h, 1, daemon.launcher(), "--instance-start r1 " + id + " cmd continuous=true");
    EXPECT_TRUE(
        eventually([&] { return one_runs_as(marked(h, "r1"), h.fact("uid1")); }, start_wait))
        << service.log();
    tool_as(h, 1, daemon.launcher(), "--instance-delete r1");
    tarq::set_config_string_ex(tarq::config_scope_system, daemon_impl::production_key_setting, "",
                               false);
}
