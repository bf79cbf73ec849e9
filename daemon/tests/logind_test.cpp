// logind through the run-time libsystemd: a private system bus with
// python-dbusmock's logind, logind's state files in the private /run/systemd,
// and D-Bus activation of the agent on a user's own session bus.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "daemon/install/service_installer.h"
#include "daemon/logind/sdbus_helper.h"
#include "daemon/service/os_sys_agents_impl.h"
#include "daemon/testing/bus_fixture.h"
#include "daemon/testing/daemon_run.h"
#include "daemon/testing/private_root.h"
#include "daemon/tests/daemon_test_util.h"
#include "daemon/tool/check_issues.h"
#include "foundation/fs/file_system.h"
#include "foundation/testing/fs_test_util.h"
#include "foundation/testing/log_capture.h"

namespace {

using daemon_impl::sdbus_helper;
using daemon_test::slurp;
using tarq_test::failure_of;

// Used for both the import check and the mock itself, so the interpreter that was checked is the
// one that runs.
constexpr const char* mock_python = "/usr/bin/python3";

// The system bus and logind of the whole test program.
class logind_bus {
  public:
    // Starts the bus and the mock on first use, so a run that selects no logind test pays nothing
    // for them. A call after end() would start them anew.
    static logind_bus& get() {
        if (!instance()) instance().reset(new logind_bus);
        return *instance();
    }
    // The bus and the mock end with the test program.
    static void end() { instance().reset(); }
    // Empty means that the bus and the mock are up; REQUIRE_LOGIND relies on this.
    const std::string& skip_reason() const { return skip_; }

    // Through the mock's own interface, as its template documents.
    std::string add_session(const std::string& id, bool active) {
        // --print-reply waits for the answer, so the session exists when this returns. The text
        // holds the new session's object path, or the error because stderr is joined in. The id
        // goes into a shell command unquoted and has to be a plain word.
        return tarq::popen_read(
            "dbus-send --system --print-reply --dest=org.freedesktop.login1 "
            "/org/freedesktop/login1 org.freedesktop.DBus.Mock.AddSession string:" +
            id + " string:seat0 uint32:65534 string:nobody boolean:" + (active ? "true" : "false") +
            " 2>&1");
    }

  private:
    // A pointer inside a function, so that end() can destroy the object at a chosen moment instead
    // of leaving it to static destruction.
    static std::unique_ptr<logind_bus>& instance() {
        static std::unique_ptr<logind_bus> bus;
        return bus;
    }

    // Each step needs the one before. The bus must answer before its address goes into the
    // environment, and the address must be there before the mock starts, since the mock and each
    // dbus-send find the bus through that variable. A step that fails stores its reason and leaves
    // the later members null.
    logind_bus() {
        if (!daemon_test::in_private_root()) {
            skip_ = daemon_test::private_root_skip_reason();
            return;
        }
        // Reads as "0" only if the import succeeds without printing anything; a traceback or a
        // warning in front of the status counts as unavailable.
        if (tarq::popen_read(std::string(mock_python) + " -c 'import dbusmock' 2>&1; echo $?") !=
            "0") {
            skip_ = "needs python3-dbusmock";
            return;
        }
        bus_ = std::make_unique<daemon_test::bus_daemon>("/tmp/vask-system-bus", "system", "");
        if (!bus_->ready()) {
            skip_ = "the private system bus did not start";
            return;
        }
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
        mock_ = std::make_unique<daemon_test::started_process>(std::string(mock_python) +
                                                                   " -m dbusmock --template logind",
                                                               "/tmp/vask-system-bus/logind.log");
        // A started process is not yet a service: the mock owns its name only some time later, and
        // calls made before that would fail. So the bus is asked until the name has an owner.
        const bool up = tarq_test::eventually([] {
            return tarq::popen_read("dbus-send --system --print-reply --dest=org.freedesktop.DBus "
                                    "/ org.freedesktop.DBus.NameHasOwner "
                                    "string:org.freedesktop.login1 2>&1")
                       .find("boolean true") != std::string::npos;
        });
        if (!up) skip_ = "dbusmock's logind did not start";
    }

    // Members are destroyed in reverse order, so the mock ends before the bus it is connected to.
    std::string skip_;
    std::unique_ptr<daemon_test::bus_daemon> bus_;
    std::unique_ptr<daemon_test::started_process> mock_;
};

// googletest calls TearDown once after the last test, while the program is still fully alive.
struct logind_environment : ::testing::Environment {
    void TearDown() override { logind_bus::end(); }
};
// Registered during static initialisation, before the tests run. googletest owns the object and
// deletes it, so it must not be deleted here.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new logind_environment);

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave just the helper and the test would go on. The first use starts the bus.
#define REQUIRE_LOGIND()                                                                           \
    do {                                                                                           \
        if (!logind_bus::get().skip_reason().empty())                                              \
            GTEST_SKIP() << logind_bus::get().skip_reason();                                       \
    } while (0)

// The header line and the entry without an arrow are dropped. The nonexistent path stays, because
// the parser does not look at the disk; trying the candidates is left to load_from.
TEST(daemon_logind, ldconfig_output_gives_the_libsystemd_paths_in_order) {
    const std::string output =
        "\t2 libs found in cache `/etc/ld.so.cache'\n"
        "\tlibsystemd.so.0 (libc6,x86-64) => /nonexistent/libsystemd.so.0\n"
        "\tlibsystemd.so.0 (libc6,x86-64) => /lib/x86_64-linux-gnu/libsystemd.so.0\n"
        "\tlibsystemd.so (no path)\n";
    EXPECT_EQ(daemon_impl::libsystemd_candidates(output),
              (std::vector<std::string>{"/nonexistent/libsystemd.so.0",
                                        "/lib/x86_64-linux-gnu/libsystemd.so.0"}));
    // An arrow is not enough: a target that is no absolute path is refused.
    EXPECT_TRUE(daemon_impl::libsystemd_candidates("libsystemd.so => relative\n").empty());
}

TEST(daemon_logind, an_unloadable_candidate_is_logged_and_the_next_one_used) {
    const auto installed = daemon_impl::libsystemd_candidates(
        tarq::popen_read("/sbin/ldconfig -p | grep -i libsystemd.so"));
    if (installed.empty()) GTEST_SKIP() << "needs libsystemd0";
    // Has to exist before load_from, or the message about the first candidate would be missed.
    tarq_test::log_capture log;
    auto sd = tarq::make_refc<sdbus_helper>();
    sd->load_from({"/nonexistent/libsystemd.so.0", installed.front()});
    EXPECT_TRUE(log.has("sdbus: cannot get libsystemd from /nonexistent/libsystemd.so.0"));
    EXPECT_NE(sd->functions().sd_uid_get_sessions, nullptr);
    // With no candidate left, loading fails instead of leaving an empty function table. The text
    // is compared exactly, its number included.
    EXPECT_EQ(failure_of([] { tarq::make_refc<sdbus_helper>()->load_from({}); }),
              "cannot get libsystemd.so lib (line:308)");
}

TEST(daemon_logind, sessions_and_their_properties) {
    REQUIRE_LOGIND();
    // An ASSERT, since every read below needs this session.
    ASSERT_NE(logind_bus::get().add_session("c1", true).find("/session/c1"), std::string::npos);
    sdbus_helper& sd = sdbus_helper::instance();
    const daemon_impl::session_ref c1 = sd.get_session("c1");
    EXPECT_EQ(c1, (daemon_impl::session_ref{"c1", "/org/freedesktop/login1/session/c1"}));
    EXPECT_EQ(sd.session_info(c1).user, "nobody");
    // The leader is a value the mock supplies, not a process that was started for the session.
    EXPECT_EQ(sd.get_leader(c1), 1u);
    EXPECT_TRUE(sd.get_bool_property(c1, "Active"));
    EXPECT_EQ(sd.get_string_property(c1, "State"), "active");
    EXPECT_EQ(sd.active_session_of_seat0().id, "c1");
    // A path that no session has: the property read fails instead of giving 0 as the leader.
    EXPECT_EQ(failure_of([&] {
                  sd.get_leader({"zz", "/org/freedesktop/login1/session/zz"});
              }),
              "cannot read property (line:559)");
}

// The watch's handler on the event loop's thread: what it saw, in order.
struct seat_events {
    // Guards seen, which the event loop's thread appends to while the test's thread reads it.
    std::mutex mutex;
    std::vector<std::pair<bool, std::string>> seen; // (with message, active session)

    // The active session is asked for before the lock is taken, so no D-Bus call runs under the
    // mutex. A null message marks the direct call that watch_seat makes, as opposed to one caused
    // by a signal. Returning 0 tells sd-bus that there was no error and that other handlers may
    // still see the message.
    static int handler(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* sd = static_cast<sdbus_helper*>(userdata);
        const std::string active = sd->active_session_of_seat0().id;
        std::lock_guard<std::mutex> g(instance().mutex);
        instance().seen.emplace_back(message != nullptr, active);
        return 0;
    }
    // Never destroyed: the event loop may call the handler until the process ends.
    static seat_events& instance() {
        static seat_events* const events = new seat_events;
        return *events;
    }
    // Hands out a snapshot, so callers can loop over it while the handler goes on appending.
    std::vector<std::pair<bool, std::string>> copy() {
        std::lock_guard<std::mutex> g(mutex);
        return seen;
    }
};

TEST(daemon_logind, seat0_changes_reach_the_watch) {
    REQUIRE_LOGIND();
    // Added before the watch begins, so that the first call has a known answer. The mock is
    // shared, and a c1 added by an earlier test is still there; the session added last is the
    // active one.
    logind_bus::get().add_session("s1", true);
    auto& agents = daemon_impl::os_sys_agents_impl::instance();
    agents.start();
    // start() has written the activation file, and it names the running executable, here the test
    // program.
    EXPECT_EQ(slurp(daemon_service::dbus_service_file()),
              daemon_service::dbus_service_file_text(tarq::get_exe_path()));

    // Set before watch_seat, which calls the handler during the call itself.
    daemon_impl::os_sys_agents_impl::set_seat_handler(&seat_events::handler);
    ASSERT_TRUE(agents.watch_seat());
    EXPECT_TRUE(agents.watch_seat()) << "a second watch keeps the first";
    auto seen = seat_events::instance().copy();
    // Two watches but one call: the second watch_seat neither subscribes again nor repeats the
    // first report. An ASSERT, because seen[0] is read next.
    ASSERT_EQ(seen.size(), 1u) << "called once at once";
    EXPECT_EQ(seen[0], std::make_pair(false, std::string("s1")));

    logind_bus::get().add_session("s2", true);
    // One change of session may bring several signals, and some may arrive before the new state is
    // visible. So any entry that matches will do, not a particular position.
    EXPECT_TRUE(tarq_test::eventually([] {
        for (const auto& event : seat_events::instance().copy())
            if (event == std::make_pair(true, std::string("s2"))) return true;
        return false;
    }));

    agents.stop();
    EXPECT_FALSE(std::filesystem::exists(daemon_service::dbus_service_file()));
    // The handler belongs to the whole process, so it is taken out again for the tests that
    // follow.
    daemon_impl::os_sys_agents_impl::set_seat_handler(nullptr);
}

class logind_files {
  public:
    // sd_uid_get_sessions(uid, 0) reads the sessions that are not closing.
    void user(uid_t uid, const std::string& sessions) {
        write("/run/systemd/users/" + std::to_string(uid),
              "SESSIONS=" + sessions + "\nONLINE_SESSIONS=" + sessions + "\n");
    }
    void session(const std::string& id, const std::string& type, const std::string& state) {
        write("/run/systemd/sessions/" + id, "TYPE=" + type + "\nSTATE=" + state + "\n");
    }
    // A path written repeatedly is listed repeatedly, as the user's file is below. That does no
    // harm, since removing a file that is already gone is no error.
    ~logind_files() {
        for (const std::string& path : written_)
            std::filesystem::remove(path);
    }

  private:
    void write(const std::string& path, const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before anyone reads it.
        std::ofstream(path) << text;
        written_.push_back(path);
    }
    std::vector<std::string> written_;
};

// Being outside a logind session, the process is looked up through the sessions of its user. A
// session counts if its type is x11 and it is not closing, and the last such one in the list wins.
TEST(daemon_logind, a_process_outside_logind_gets_its_users_last_x11_session) {
    REQUIRE_LOGIND();
    sdbus_helper& sd = sdbus_helper::instance();
    logind_files files;
    files.session("w1", "wayland", "active");
    files.session("x1", "x11", "online");
    files.session("x2", "x11", "closing");
    files.session("x3", "x11", "active");
    struct case_t {
        const char* sessions;
        const char* expected;
    };
    // In "w1 x1 x2", w1 is wayland and x2 is closing, which leaves x1 although it is merely
    // online. In "x1 w1 x3", both x1 and x3 qualify and the later one is taken.
    for (const case_t& c : {case_t{"w1 x1 x2", "x1"}, case_t{"x1 w1 x3", "x3"}}) {
        files.user(::getuid(), c.sessions);
        EXPECT_EQ(daemon_impl::find_user_session(sd, ::getpid()), c.expected) << c.sessions;
    }
    // Neither session qualifies now: one is wayland, the other is closing.
    files.user(::getuid(), "w1 x2");
    if (std::getenv("DISPLAY")) return; // the environment's session would be asked next
    EXPECT_EQ(failure_of([&] { daemon_impl::find_user_session(sd, ::getpid()); }), ":")
        << "no session: a failure without text";
}

TEST(daemon_logind, a_session_bus_starts_the_agent_as_its_user) {
    REQUIRE_LOGIND();
    if (!daemon_test::have_nobody()) GTEST_SKIP() << "needs the user nobody";
    // The agent's folder is the user's, so that its first log file can be written.
    daemon_test::daemon_copy daemon("/tmp/vask-agent");
    // The bus runs as nobody and must be able to enter this folder to find the service file, hence
    // the mode set next.
    tarq_test::temp_tree services;
    ::chmod(services.root().c_str(), 0755);
    services.write("com.vask.daemon.service",
                   daemon_service::dbus_service_file_text(daemon.launcher()));
    tarq::popen_read("chown nobody " + daemon.folder());
    // Started after the service file is in place, so that its first look at the folder finds it.
    daemon_test::bus_daemon session("/tmp/vask-session-bus", "session", "nobody", services.root());
    ASSERT_TRUE(session.ready());

    // The call is made as nobody, the user the bus runs as. "su" announces a string and a number,
    // the name and the flags 0. The answer 1 means that the service was started by this call; one
    // already running would give 2.
    const std::string reply =
        tarq::popen_read("setpriv --reuid=nobody --regid=nogroup --clear-groups busctl --address=" +
                         session.address() +
                         " call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus "
                         "StartServiceByName su com.vask.daemon 0 2>&1");
    // The agent takes its name, which answers the activation, and then finds
    // no logind session of its user and ends.
    EXPECT_EQ(reply, "u 1");
    struct stat st {};
    // The log's owner shows which user the agent really ran as.
    ASSERT_EQ(::stat((daemon.folder() + "/vask_daemon.out").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, daemon_test::nobody_uid);
    // The agent ends some time after the activation was answered, so its error is waited for.
    EXPECT_TRUE(tarq_test::eventually([] {
        return slurp("/tmp/vask_daemon_65534.out").find("agent: error: ") != std::string::npos;
    })) << slurp("/tmp/vask_daemon_65534.out");
}

// What is wrong with the display manager gives an issue but leaves the machine usable; a missing
// busctl or seat0 does not.
TEST(daemon_tool, environment_check_cases) {
    tarq_test::temp_tree tree;
    const std::string busctl = tree.write("busctl", "");
    const std::string seat0 = tree.write("seat0", "ACTIVE=c1\n");
    const std::string empty = tree.write("empty", "");
    const std::string good = tree.write("good.conf", "[daemon]\r\nWaylandEnable=false\r\n");
    // One leading blank is enough for the setting not to count, while the carriage returns in
    // good.conf do no harm.
    const std::string bad = tree.write("bad.conf", "[daemon]\n WaylandEnable=false\n");
    const std::string commented = tree.write("commented.conf", "#WaylandEnable=false\n");
    const std::string missing = tree.path("missing");
    struct case_t {
        std::string busctl, seat0;
        std::vector<std::string> display_managers;
        bool usable;
        std::vector<std::string> issues;
    };
    // Missing files are passed over, so {missing, good} raises no issue, but if none exists the
    // display server is unknown. In {good, commented} the first file does not make up for the
    // second. The last case shows that an empty seat0 counts as missing, and that the messages
    // name the fixed system paths, not the ones passed in.
    const case_t cases[] = {
        {busctl, seat0, {missing, good}, true, {}},
        {busctl, seat0, {missing, bad}, true, {"wayland is not supported"}},
        {busctl, seat0, {missing, missing}, true, {"unknown display server"}},
        {busctl, seat0, {good, commented}, true, {"wayland is not supported"}},
        {missing,
         empty,
         {good},
         false,
         {"missing /usr/bin/busctl", "missing /run/systemd/seats/seat0"}},
    };
    for (const case_t& c : cases) {
        // Fresh for each case, so the comparison sees the issues of this case alone.
        std::vector<std::string> issues;
        EXPECT_EQ(daemon_tool::check_issues(issues, {c.busctl, c.seat0, c.display_managers}),
                  c.usable);
        EXPECT_EQ(issues, c.issues);
    }
}

TEST(daemon_install, exec_start_quotes_each_item_for_the_shell) {
    const std::string unit =
        daemon_service::unit_file_text({"/opt/it's here/vask_daemon", "--service"});
    // Inside single quotes a shell has no escape, so the quote in "it's" closes the string, adds
    // an escaped quote and opens it again: 'it'\''s'. The leading newline ties the match to the
    // start of a line.
    EXPECT_NE(unit.find("\nExecStart='/opt/it'\\''s here/vask_daemon' '--service'\n"),
              std::string::npos)
        << unit;
    EXPECT_EQ(daemon_service::dbus_service_name(), "com.vask.daemon");
    EXPECT_EQ(daemon_service::dbus_service_file_text("/opt/vask_daemon/vask_daemon"),
              "[D-BUS Service]\nName=com.vask.daemon\n"
              "Exec='/opt/vask_daemon/vask_daemon' --service-agent\n\n");
}

// Stopping a unit kills the processes in its control group, so a removal run by the service itself
// would die at the stop. systemd-run --scope puts it into a separate group that outlives the
// service.
TEST(daemon_install, removal_inside_the_service_runs_in_a_scope_of_its_own) {
    REQUIRE_PRIVATE_ROOT();
    daemon_test::daemon_copy stubs("/tmp/vask-scope");
    // Copied into a string, because the pointer from getenv may not survive the setenv that
    // follows.
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", (stubs.folder() + ".stubs:" + path).c_str(), 1);
    EXPECT_EQ(daemon_service::remove_service(true), 0u);
    // One call and no systemctl: the whole removal is handed to the new process.
    EXPECT_EQ(
        stubs.calls(),
        "systemd-run --scope --quiet --collect /opt/vask_daemon/vask_daemon --service-remove\n");
    ::setenv("STUB_SYSTEMD_RUN_STATUS", "1", 1);
    // A failing systemd-run gives a code of its own. It comes back here in full, since no process
    // exit has cut it to eight bits.
    EXPECT_EQ(daemon_service::remove_service(true), 1441u);
    ::unsetenv("STUB_SYSTEMD_RUN_STATUS");
    ::setenv("PATH", path.c_str(), 1);
}

} // namespace
