/*
 * Drives the service in a temporary folder: starting and deleting instances, their record files,
 * restarts, and the shutdown of a separate host process. service_root builds the folder and the
 * settings. Some tests call a service directly, with the test thread taken as its executor; others
 * use running_service, whose loop has a thread of its own and is reached through on_service. There
 * a start writes a record, the folder watch leads to a scan, and the shared direct_layer runs the
 * command. The command's script notes each start in a file, and the tests wait on these files and
 * on log lines.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "daemon/callers/pipe_info.h"
#include "daemon/callers/session_lookup.h"
#include "daemon/entry/exit_status.h"
#include "daemon/install/installation.h"
#include "daemon/os/os_sys.h"
#include "daemon/os/proc_ctrl.h"
#include "daemon/package/verify.h"
#include "daemon/proc/child.h"
#include "daemon/proc/process_runner.h"
#include "daemon/service/process.h"
#include "daemon/service/service.h"
#include "daemon/service/supervision.h"
#include "foundation/io/packet.h"
#include "foundation/ipc/ipc.h"
#include "foundation/task/sequence_checker.h"
#include "foundation/task/task.h"
#include "foundation/testing/eventually.h"
#include "foundation/testing/fs_test_util.h"
#include "foundation/testing/log_capture.h"

namespace {

using daemon_impl::service;
using tarq_test::eventually;
using tarq_test::failure_of;
using tarq_test::mode_of;

// Runs commands right here, as the session agents would in a session.
class direct_layer final : public daemon_impl::session_layer,
                           public daemon_impl::os_sys_v2,
                           public daemon_impl::os_sys_agents {
  public:
    // One object plays all three roles, so v2 and agents hand back the layer itself.
    daemon_impl::os_sys_v2& v2() override { return *this; }
    daemon_impl::os_sys_agents& agents() override { return *this; }
    void start_agents() override {}
    void watch_seat() override {}
    void start(const tarq::refc_obj<daemon_impl::os_proc_cb>& callback,
               const daemon_impl::options_map& options, const std::string& binary,
               const std::vector<std::string>& args) override {
        // The returned control is dropped: such a run is followed through its callback alone.
        start_with_control(callback, options, binary, args);
    }
    tarq::refc_obj<daemon_impl::os_proc_ctrl>
    start_with_control(const tarq::refc_obj<daemon_impl::os_proc_cb>& callback,
                       const daemon_impl::options_map& options, const std::string& binary,
                       const std::vector<std::string>& args) override {
        {
            std::lock_guard<std::mutex> g(mutex);
            const auto it = options.find("session");
            // A start without a session is kept as an empty text, so the list has one entry per
            // start. The lock is there because the service may start something while a test reads
            // the list.
            sessions.push_back(it == options.end() ? "" : it->second);
        }
        // The session was noted above and is not passed on, so the program runs in the test's own
        // surroundings whichever session was asked for.
        return daemon_impl::start_process(callback, binary, args, "");
    }
    void attach(const daemon_impl::pipe_info& caller,
                const tarq::refc_obj<daemon_impl::os_proc_cb>& cb,
                const daemon_impl::options_map&) override {
        // As the process layer watches a caller taken as the first run.
        const auto pid = static_cast<pid_t>(caller.pid);
        // The task takes its own copies of cb and pid, since caller is a reference that may be
        // gone when the queue gets to it.
        tarq::post_task(tarq::log_ctx("running"), daemon_impl::os_queue(), [cb, pid] {
            const tarq::refc_obj<daemon_impl::proc_ctrl> control(new daemon_impl::proc_ctrl(cb));
            // Comes before the watch, so that the callback hears of the start before it can hear
            // of the end.
            control->report_started(pid);
            control->watch_foreign(pid);
        });
    }
    void stop() override {}

    // The "session" of each start, in order.
    std::vector<std::string> started_sessions() {
        std::lock_guard<std::mutex> g(mutex);
        return sessions;
    }

  private:
    std::mutex mutex;
    std::vector<std::string> sessions;
};

// Global because a service made by running_service is not destroyed and may still point to it. The
// session list grows from test to test, so a test should look at the last entry and not at the
// size.
direct_layer layer;

// A temporary root: install folder with one package, runtime and sessions folders.
class service_root {
  public:
    // The installation is one object for the whole process, so each root redirects it. Two roots
    // alive at once would both work with the folders of the later one.
    service_root() {
        auto& installation = daemon_service::installation::get();
        installation.set_install_folder(tree.path("install"));
        installation.set_runtime_folder(tree.path("run"));
        const std::string package = tree.mkdir("install/packages/pkg1");
        // "run" hands its script two arguments: a file named after the instance, where starts are
        // noted, and the sleep time from the option "hold". "noallow" has a fixed option but no
        // list of allowed ones, which the option checks need.
        std::ofstream(package + "/vask_daemon.json")
            << R"({"commands": {"run": {"binary": "run.sh", "args": [")" << tree.root()
            << R"(/starts_%DAEMON_ID%", "%hold%"], "options_allow": ["continuous", "hold", "k", "session", "wait_for_start"]},
                  "noallow": {"binary": "run.sh", "options": {"fixed": "1"}}}})";
        // Each start leaves a line; the program's output leaves no pipe of ours open.
        const std::string script = package + "/run.sh";
        // The line noted is the start time in nanoseconds. exec lets sleep take over the script's
        // pid, so the process being watched is the one that sleeps.
        std::ofstream(script) << "#!/bin/sh\ndate +%s%N >> \"$1\"\nexec sleep \"$2\" >/dev/null "
                                 "2>&1\n";
        ::chmod(script.c_str(), 0755);
        settings.sessions_folder = tree.path("sessions");
        // The pid keeps test processes that run side by side from taking each other's socket.
        settings.socket_name = "vask-root-test-" + std::to_string(::getpid());
        settings.layer = &layer;
        settings.first_scan_delay_ms = 3600000; // only the folder watch scans
    }

    // The service's socket outlives a service that is never destroyed, and a
    // host process that ended.
    ~service_root() {
        ::unlink((tarq::ipc::socket_folder(::geteuid()) + settings.socket_name + ".ipc").c_str());
    }
    // A copy's destructor would remove the socket file while the first object may still need it.
    service_root(const service_root&) = delete;
    service_root& operator=(const service_root&) = delete;

    // The start times of one instance in milliseconds, oldest first. The result is empty while the
    // script has not run, because its file is then missing.
    std::vector<int64_t> starts(const std::string& id) const {
        std::ifstream in(tree.path("starts_" + id));
        std::vector<int64_t> out;
        for (int64_t ns; in >> ns;)
            out.push_back(ns / 1000000);
        return out;
    }

    tarq_test::temp_tree tree;
    daemon_impl::service_settings settings;
};

// A service whose loop runs on a thread of the test. Like the process's own
// service it is never destroyed: timers may still name it.
class running_service {
  public:
    // The log tells when the folder watch is set up: records written before
    // that would wait for the first scan.
    running_service(const daemon_impl::service_settings& settings,
                    const tarq_test::log_capture& log)
        : s(*new service(settings)) {
        {
            // The states switch on the service's thread, as the service's main does.
            const tarq::current_executor_scope on_service(s.executor());
            // The three states are passed before the loop thread exists, so the loop cannot run
            // tasks in the middle of the set-up.
            s.switch_to(service::state_start);
            s.switch_to(service::state_serve);
            s.switch_to(service::state_resume);
        }
        // The loop ends when run_once returns false, which the destructor brings about with stop.
        loop_ = std::thread([this] {
            while (s.run_once()) {
            }
        });
        EXPECT_TRUE(eventually(
            [&] { return log.has("notify_struct: watching " + settings.sessions_folder); }));
    }
    // The loop thread uses this object, so it must have ended before the members go. Joining
    // without stop would wait for ever.
    ~running_service() {
        s.stop();
        loop_.join();
    }
    // While the loop runs, the service's state belongs to its thread. This runs fn there and hands
    // back the result, waiting up to 20 s.
    template <class F> auto on_service(F fn) {
        return tarq::start_task(s.executor(), std::move(fn)).wait(20000, true);
    }
    // Starts the command "run" of pkg1. The id and the options are copied into the task, but the
    // caller goes in by address, so a test must set it up before this call and leave it alone
    // meanwhile.
    std::string start(const std::string& id, const daemon_impl::options_map& options) {
        return on_service([this, id, options] {
            int32_t exit_code = 0;
            return s.start(id, "pkg1", "run", options, exit_code, &caller);
        });
    }

    service& s;
    // By default a request comes from this process with uid 0. Tests change the fields to play
    // another user or another process.
    daemon_impl::pipe_info caller{0, ::getpid(), "", true, 0, ""};

  private:
    std::thread loop_;
};

// Searching backwards from position 0 can match only at the front of a line, and each match adds
// one.
size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& l : lines)
        n += l.rfind(prefix, 0) == 0;
    return n;
}

TEST(daemon_record, bytes_of_a_record) {
    tarq_test::temp_tree tree;
    daemon_impl::process p;
    p.record_path = tree.path("Zarn_agent_i1.dat");
    p.instance_id = "i1";
    p.binary = "/x";
    p.options = {{"k", "v"}};
    p.args = {"a", "b"};
    // Read from its end, the record yields the id, the options, the binary and then the arguments
    // in order, which is why the last argument is written first.
    p.write_record();
    // From the front: b, a, count 2, binary, k, v, count 1, id; each string
    // is its bytes, then its length as a packet number.
    const std::string expected("b\x01\x01"
                               "a\x01\x01"
                               "\x02\x01"
                               "/x\x02\x01"
                               "k\x01\x01"
                               "v\x01\x01"
                               "\x01\x01"
                               "i1\x02\x01",
                               24);
    std::ifstream in(p.record_path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected);
    EXPECT_EQ(mode_of(p.record_path), 0600u);

    // Reading adds the options DAEMON_FILE and DAEMON_ID. They repeat the path and the id, and the
    // bytes compared above hold neither.
    const daemon_impl::process back = daemon_impl::process::from_record(p.record_path);
    EXPECT_EQ(back.instance_id, "i1");
    EXPECT_EQ(back.binary, "/x");
    EXPECT_EQ(back.args, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(back.options, (daemon_impl::options_map{
                                {"DAEMON_FILE", p.record_path}, {"DAEMON_ID", "i1"}, {"k", "v"}}));

    // Two bytes that form no packet: reading must fail instead of returning a half-filled process.
    std::ofstream(tree.path("bad")) << "zz";
    EXPECT_EQ(failure_of([&] { daemon_impl::process::from_record(tree.path("bad")); }),
              "error parsing packet");
}

// The delay is what is left of 4 s since the last start, or of 10 s after a failure, and never
// less than 0. Started at 1000 and now 2000 gives 1000 + 4000 - 2000 = 3000, or 9000 for a
// failure. A last start of 0 gives the full 4000, not 3950, while 1 is treated as long ago and
// gives 0.
TEST(daemon_supervision, restart_delays) {
    struct row {
        bool failed;
        uint64_t last_start;
        int64_t now, delay;
    } rows[] = {
        {false, 1000, 2000, 3000}, // exited 1 s after its start: 3 s later
        {true, 1000, 2000, 9000},  // failed 1 s after its start: 9 s later
        {false, 1000, 5001, 0},    {true, 1000, 11001, 0},
        {false, 0, 50, 4000},      {false, 1, 100000, 0}, // adopted through "wait_for_start"
    };
    for (const row& r : rows)
        EXPECT_EQ(daemon_impl::restart_delay_ms(r.failed, r.last_start, r.now), r.delay)
            << r.failed << " " << r.last_start << " " << r.now;
}

TEST(daemon_service_requests, failures_name_their_sites) {
    service_root root;
    std::ofstream(root.tree.path("exists")) << "";
    service s(root.settings);
    const tarq::current_executor_scope on_service(s.executor()); // this thread is its thread
    const daemon_impl::pipe_info caller{0, ::getpid(), "", true, 0, ""};
    // The order of the checks matters here. The rows with DAEMON_ID, pkg_version or "other" lack
    // "continuous" as well, yet the error about the option itself comes first. The file_check rows
    // get as far as their own errors although "run" does not list that option as allowed.
    struct row {
        const char* instance;
        const char* package;
        const char* command;
        daemon_impl::options_map options;
        const char* error;
    } rows[] = {
        {"a/b", "pkg1", "run", {{"continuous", "true"}}, "unsafe instance id (line:409)"},
        {"i",
         "internal",
         "run",
         {{"continuous", "true"}},
         "package cmd_id not implemented (line:419)"},
        {"i", "nopkg", "run", {{"continuous", "true"}}, "package id is invalid (line:434)"},
        {"i", "pkg1", "none", {{"continuous", "true"}}, "package id or cmd is invalid (line:439)"},
        {"i",
         "pkg1",
         "run",
         {{"DAEMON_ID", "x"}},
         "parameter is invalid - DAEMON prefix is not allowed (line:461)"},
        {"i",
         "pkg1",
         "run",
         {{"pkg_version", "1"}},
         "parameter is invalid - predefined parameter used: pkg_version (line:464)"},
        {"i", "pkg1", "run", {{"other", "1"}}, "parameter not allowed: other (line:477)"},
        {"i",
         "pkg1",
         "run",
         {{"continuous", "true"}, {"file_check", "/a%b"}},
         "invalid file_check argument (line:486)"},
        {"i", "pkg1", "run", {{"hold", "1"}}, "missing continuous arg (line:491)"},
        {"i",
         "pkg1",
         "run",
         {{"continuous", "true"}, {"file_check", "/nonexistent"}},
         "file check does not exist (line:513)"},
        {"i",
         "pkg1",
         "noallow",
         {{"fixed", "2"}},
         "parameter is invalid - predefined parameter used: fixed (line:464)"},
        // A command that lists no allowed options filters none.
        {"i", "pkg1", "noallow", {{"other", "1"}}, "missing continuous arg (line:491)"},
    };
    for (const row& r : rows) {
        int32_t exit_code = 0;
        EXPECT_EQ(failure_of([&] {
                      // Nothing is posted: this thread counts as the service's, so the exception
                      // reaches failure_of directly.
                      s.start(r.instance, r.package, r.command, r.options, exit_code, &caller);
                  }),
                  r.error)
            << r.instance << " " << r.package << " " << r.command;
    }
    // The other requests refuse bad input too. An id such as ".." is turned down as unsafe before
    // any look-up, or delete_instance would answer that the instance does not exist.
    EXPECT_EQ(failure_of([&] { s.check("../x"); }), "unsafe id (line:369)");
    bool changed = false;
    EXPECT_EQ(failure_of([&] { s.install(root.tree.root(), changed); }),
              "package path is invalid (line:380)");
    EXPECT_EQ(failure_of([&] { s.delete_instance("i"); }), "instance does not exist (line:572)");
    EXPECT_EQ(failure_of([&] { s.delete_instance(".."); }), "unsafe id (line:567)");
    EXPECT_TRUE(s.check("pkg1"));
    // Not even the folder is there, so a start must pass its checks before it creates anything.
    EXPECT_FALSE(::access(root.tree.path("sessions").c_str(), F_OK) == 0)
        << "a failing start writes no record";
}

// Root learns why a package does not install; another caller, for whom the
// service reads as root, gets one text for all that fails before the
// signature holds.
TEST(daemon_service_requests, an_install_for_a_user_tells_nothing_of_unverified_files) {
    service_root root;
    service s(root.settings);
    const tarq::current_executor_scope on_service(s.executor());
    // The rows go from no file at all to well-formed JSON whose signature does not hold. For that
    // last one root gets the same text as a user.
    const struct {
        std::string path;
        const char* for_root;
    } rows[] = {
        {root.tree.path("missing.json"), "package path is invalid (line:380)"},
        {root.tree.root(), "package path is invalid (line:380)"},
        {root.tree.write("text.json", "not json"), "invalid daemon package (line:93)"},
        {root.tree.write("unsigned.json",
                         R"({"files":["a"],"commands":{"c":{}},"signature":"AA=="})"),
         "Package signature is invalid."},
    };
    for (const auto& r : rows) {
        bool changed = false;
        EXPECT_EQ(failure_of([&] { s.install(r.path, changed); }), r.for_root) << r.path;
        // Lives until the end of the loop body, so the install above it is answered as for root
        // and the one below as for a user. Moved up, it would hide the detailed texts from the
        // first check.
        const daemon_impl::production_key_only for_a_user(true);
        EXPECT_EQ(failure_of([&] { s.install(r.path, changed); }), "Package signature is invalid.")
            << r.path;
    }
}

TEST(daemon_service_requests, recorded_start_writes_its_record_and_a_retry_is_the_same_start) {
    service_root root;
    service s(root.settings);
    const tarq::current_executor_scope on_service(s.executor()); // this thread is its thread
    s.v2_enabled = true;
    daemon_impl::pipe_info caller{0, ::getpid(), "", false, 1234, "s3"};
    // Begins at -1, so the 0 expected later must have been set by start.
    int32_t exit_code = -1;
    // The option asks for session "3" while the caller's own session is "s3". The option must not
    // reach the record, and the caller's session is what the owner data must hold.
    const daemon_impl::options_map options{{"continuous", "true"}, {"k", "v"}, {"session", "3"}};
    const std::string path = s.start("i1", "pkg1", "run", options, exit_code, &caller);
    EXPECT_EQ(path, root.tree.path("sessions/Zarn_agent_i1.dat"));
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(root.tree.path("sessions")), 0700u);

    // The record byte by byte: each text is its bytes, its length (one byte for
    // these) and 01, the length's size; counts are one byte and 01.
    auto text = [](const std::string& s) {
        // From 256 on a length no longer fits in one byte, and this helper would build the wrong
        // bytes.
        EXPECT_LT(s.size(), 256u);
        // For example, "i1" becomes the characters i and 1, then 02 and 01.
        return s + static_cast<char>(s.size()) + '\x01';
    };
    const std::string binary = root.tree.path("install/packages/pkg1/run.sh");
    // The arguments are recorded as templates: %DAEMON_ID% stays as it is although the id is
    // known, so it is filled in when the command is run. The option count is 3 for continuous, k
    // and pkg_version; the last is added by the service, not by the caller.
    const std::string expected = text("%hold%") + text(root.tree.root() + "/starts_%DAEMON_ID%") +
                                 "\x02\x01" + text(binary) + text("continuous") + text("true") +
                                 text("k") + text("v") + text("pkg_version") + text("2") +
                                 "\x03\x01" + text("i1");
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected)
        << "no \"session\" kept";

    EXPECT_EQ(s.creator_of("i1"), std::optional<uid_t>(1234));
    EXPECT_EQ(daemon_impl::read_record_owner(path)->session, "s3")
        << "the checked session is kept beside the record";
    EXPECT_EQ(s.start("i1", "pkg1", "run", options, exit_code, &caller), path)
        << "a retried start is the start it retries";
    // The retry gave back the same path without adding a second instance.
    EXPECT_EQ(s.instances.size(), 1u);
    // The same id with other options is a different start, and it is refused instead of replacing
    // the recorded one.
    EXPECT_EQ(failure_of([&] {
                  s.start("i1", "pkg1", "run", {{"continuous", "true"}}, exit_code, &caller);
              }),
              "agent already exists (line:509)");
    caller.uid = 99;
    EXPECT_EQ(failure_of([&] { s.start("i1", "pkg1", "run", options, exit_code, &caller); }),
              "agent already exists (line:509)")
        << "another user's retry is not the same start";
    // Deleting takes away the record file and also the knowledge of who created the instance.
    s.delete_instance("i1");
    EXPECT_FALSE(::access(path.c_str(), F_OK) == 0);
    EXPECT_EQ(s.creator_of("i1"), std::nullopt);
}

TEST(daemon_supervision, the_idle_countdown_runs_while_nothing_is_recorded) {
    service_root root;
    tarq_test::log_capture log;
    service s(root.settings); // its timers are only looked at, never run
    const tarq::current_executor_scope on_service(s.executor()); // this thread is its thread
    daemon_impl::notify_instances(s);
    EXPECT_TRUE(log.has("daemon_service: notify empty: true"));
    EXPECT_GT(s.idle_timer, 0) << "the next tick an hour later";
    // Kept to compare: the same value after the next call shows that no new timer was set.
    const int64_t first_tick = s.idle_timer;
    daemon_impl::notify_instances(s);
    EXPECT_EQ(s.idle_timer, first_tick) << "an unchanged count leaves the countdown alone";
    // Put into the map by hand, without a record file, because the countdown goes by the number of
    // instances. With one present the timer is given up, and -1 stands for none.
    s.instances["x"] = tarq::refc_obj<daemon_impl::process>(new daemon_impl::process);
    daemon_impl::notify_instances(s);
    EXPECT_TRUE(log.has("daemon_service: notify empty: false"));
    EXPECT_EQ(s.idle_timer, -1);
}

TEST(daemon_service_requests, a_request_that_times_out_is_answered_with_the_time_out) {
    service_root root;
    // Set before the service is built from these settings. With no loop to take the request, the
    // wait runs its full 50 ms and then gives up.
    root.settings.request_wait_ms = 50;
    service s(root.settings); // nobody drains it
    std::string request;
    string_packet::push_cstr(request, "version");
    std::string reply = daemon_impl::post_to_service(s, 0, request);
    std::string error;
    // pop_string takes the text off the packet, so an empty rest shows that the time-out is the
    // whole reply.
    string_packet::pop_string(reply, error);
    EXPECT_EQ(error, "/timeout");
    EXPECT_TRUE(reply.empty());
}

TEST(daemon_supervision, a_recorded_start_runs_and_restarts_after_the_exit_rule) {
    service_root root;
    tarq_test::log_capture log;
    running_service rs(root.settings, log);
    // A hold of 0 lets the script's sleep end at once, so the gap between two starts comes from
    // the restart rule and not from the command.
    EXPECT_EQ(rs.start("i1", {{"continuous", "true"}, {"hold", "0"}}),
              root.tree.path("sessions/Zarn_agent_i1.dat"));
    // The assertion also guards the indexing below, which needs two start times.
    ASSERT_TRUE(eventually([&] { return root.starts("i1").size() >= 2; }, tarq_test::hang_wait));
    const std::vector<int64_t> starts = root.starts("i1");
    // A run that ends at once waits out the 4 s rule; some slack for the clocks.
    EXPECT_GE(starts[1] - starts[0], 3500);
}

// The caller that asked to be taken as the first run: the command starts
// only once that caller has ended.
TEST(daemon_supervision, a_caller_taken_as_the_first_run_is_followed_by_the_command) {
    service_root root;
    tarq_test::log_capture log;
    running_service rs(root.settings, log);
    // Plays the caller's process. As a child of the test it can be ended at the moment the test
    // chooses.
    daemon_impl::child first_run("/bin/sleep", {"60"});
    rs.caller.connection = 1; // a request that came over a connection
    rs.caller.pid = first_run.pid();
    // "wait_for_start" makes the service use the layer's attach, which watches the caller's pid
    // instead of running the script.
    rs.start("w1", {{"continuous", "true"}, {"hold", "30"}, {"wait_for_start", "1"}});
    // The scan the new record causes finds the instance running.
    ASSERT_TRUE(eventually([&] { return log.has("daemon_service: got 1 agents"); }));
    // The scan has already counted the instance, so an empty list means that it is held back and
    // not merely late.
    EXPECT_TRUE(root.starts("w1").empty());
    // An adopted run counts as started long ago, so the restart rule adds no delay and the script
    // should follow directly.
    first_run.kill(0);
    ASSERT_TRUE(eventually([&] { return root.starts("w1").size() == 1; }));
    EXPECT_TRUE(log.has("w1: agent exited: 0"));
}

// The sessions folder's debounce timer, held by the test: what it was asked
// to run waits until the test runs it. Its state outlives the test, since the
// service's folder watch may still report the test folder's removal.
class held_timer {
  public:
    // The timer handed to the service notes the delay and keeps fn without running it. The closure
    // holds a share of the state and no pointer to this object.
    std::function<void(int64_t, std::function<void()>)> function() {
        return [state = state_](int64_t delay_ms, std::function<void()> fn) {
            std::lock_guard<std::mutex> g(state->mutex);
            state->asked.emplace_back(delay_ms, std::move(fn));
        };
    }
    std::vector<int64_t> delays() const {
        std::lock_guard<std::mutex> g(state_->mutex);
        std::vector<int64_t> out;
        for (const auto& [delay, fn] : state_->asked)
            out.push_back(delay);
        return out;
    }
    // Returns a copy, so the function runs after the lock is released; it could otherwise block on
    // the mutex by asking for another timer. at throws while nothing has been asked, so wait for
    // delays to be non-empty first.
    std::function<void()> first() const {
        std::lock_guard<std::mutex> g(state_->mutex);
        return state_->asked.at(0).second;
    }

  private:
    struct state {
        std::mutex mutex;
        std::vector<std::pair<int64_t, std::function<void()>>> asked;
    };
    std::shared_ptr<state> state_ = std::make_shared<state>();
};

// While the scan waits, every change of the burst joins it, however long the
// writes take; the one scan then finds all three records.
TEST(daemon_supervision, a_burst_of_records_leads_to_one_scan) {
    service_root root;
    held_timer timer;
    // Must be in the settings before the service is built, or its own timer would run the scan.
    root.settings.change_timer = timer.function();
    tarq_test::log_capture log;
    running_service rs(root.settings, log);
    daemon_impl::ensure_sessions_folder(root.settings.sessions_folder);
    for (const char* id : {"a1", "a2", "a3"}) {
        // The records go straight to disk and not through start, so the folder watch is how the
        // service learns of them.
        daemon_impl::process p;
        p.instance_id = id;
        p.record_path = daemon_impl::record_path(root.settings.sessions_folder, id);
        p.binary = root.tree.path("install/packages/pkg1/run.sh");
        // The sleep time is written out, because these records carry no "hold" option to fill in a
        // template.
        p.args = {root.tree.root() + "/starts_%DAEMON_ID%", "30"};
        p.write_record();
    }
    ASSERT_TRUE(eventually([&] { return !timer.delays().empty(); }));
    // Room for the watch's later events, which must not ask for a scan of their own.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // One request for 500 ms, although three files were written.
    EXPECT_EQ(timer.delays(), std::vector<int64_t>{500});
    EXPECT_EQ(count_prefix(log.lines(), "daemon_service: got "), 0u) << "the scan waits";
    // The scan works on the service's instances, so it runs on the service's thread. on_service
    // returns after it has run, and the counts below need no polling.
    rs.on_service([fn = timer.first()] { fn(); });
    EXPECT_EQ(count_prefix(log.lines(), "daemon_service: got "), 1u);
    EXPECT_TRUE(log.has("daemon_service: got 3 agents")) << ::testing::PrintToString(log.lines());
    for (const char* id : {"a1", "a2", "a3"})
        EXPECT_TRUE(eventually([&] { return root.starts(id).size() == 1; })) << id;
}

TEST(daemon_supervision, a_bad_record_is_set_aside_and_the_others_run) {
    service_root root;
    tarq_test::log_capture log;
    running_service rs(root.settings, log);
    daemon_impl::ensure_sessions_folder(root.settings.sessions_folder);
    // The name has the form of a record's, so the scan takes it up, but the content is no packet
    // and cannot be read.
    std::ofstream(root.tree.path("sessions/Zarn_agent_aa.dat")) << "broken";
    rs.start("zz", {{"continuous", "true"}, {"hold", "30"}});
    ASSERT_TRUE(eventually([&] { return root.starts("zz").size() == 1; }));
    // The file is renamed and not deleted, so its content is still there to look at.
    EXPECT_TRUE(eventually([&] {
        return ::access(root.tree.path("sessions/Zarn_agent_aa.dat.bad").c_str(), F_OK) == 0;
    }));
    EXPECT_TRUE(log.has("daemon_service: bad record " +
                        root.tree.path("sessions/Zarn_agent_aa.dat") + ": error parsing packet"));
}

TEST(daemon_supervision, delete_while_running_stops_the_restarts) {
    service_root root;
    tarq_test::log_capture log;
    running_service rs(root.settings, log);
    // A hold of 2 keeps the command running long enough for the deletion to come in the middle of
    // its run.
    const std::string path = rs.start("d1", {{"continuous", "true"}, {"hold", "2"}});
    ASSERT_TRUE(eventually([&] { return root.starts("d1").size() == 1; }));
    rs.on_service([&] {
        rs.s.delete_instance("d1");
        return 0;
    });
    ASSERT_TRUE(eventually([&] { return log.has("daemon_service: should stop " + path); }));
    ASSERT_TRUE(eventually([&] { return log.has("d1: agent exited: 0"); }))
        << "the running command is left to end by itself";
    // The restart would come 2 s after the exit.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    // The start rule's 4 s less the 2 s of sleep leave 2 s after the exit, so the 3 s waited above
    // cover the moment at which a wrong restart would come.
    EXPECT_EQ(root.starts("d1").size(), 1u);
}

// A command that ends before the scan its record's deletion causes: its
// restart, on the service's thread before that scan, finds no record.
TEST(daemon_supervision, a_restart_after_the_record_was_deleted_starts_nothing) {
    service_root root;
    tarq_test::log_capture log;
    running_service rs(root.settings, log);
    const std::string path = rs.start("r1", {{"continuous", "true"}, {"hold", "30"}});
    ASSERT_TRUE(eventually([&] { return root.starts("r1").size() == 1; }));
    // The deletion and the restart form one task on the service's thread, so the scan cannot come
    // between them and take the instance away first.
    const bool stopped = rs.on_service([&] {
        // Instances are found by the path of their record. The copied reference keeps the object
        // alive for the check of stopped, even if the map lets it go.
        const tarq::refc_obj<daemon_impl::process> slot = rs.s.instances.at(path);
        daemon_impl::delete_record(path);
        daemon_impl::restart_instance(rs.s, slot);
        return slot->stopped;
    });
    EXPECT_TRUE(stopped);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // Still the one line from the first start: the second waited above gave a wrongly started
    // script time to add another.
    EXPECT_EQ(root.starts("r1").size(), 1u);
}

// Sessions as logind would report them, for the creator's session.
class owned_sessions final : public daemon_impl::session_lookup {
  public:
    // Takes the place of the current lookup and keeps the earlier one for the destructor to put
    // back. Declare it before running_service: it is then destroyed last, when the loop has been
    // joined and no longer asks it.
    owned_sessions() : previous_(set_instance(this)) {}
    ~owned_sessions() { set_instance(previous_); }
    std::string session_of_pid(pid_t) override { return {}; }
    // No value means that the session is unknown, as "s3" is until own is called. The service's
    // thread may ask while the test adds a session, hence the lock.
    std::optional<uid_t> owner_of_session(const std::string& session) override {
        std::lock_guard<std::mutex> g(mutex);
        const auto it = owners.find(session);
        return it == owners.end() ? std::nullopt : std::optional<uid_t>(it->second);
    }
    std::string console_session() override { return "c1"; }
    void own(const std::string& session, uid_t uid) {
        std::lock_guard<std::mutex> g(mutex);
        owners[session] = uid;
    }

  private:
    std::mutex mutex;
    // At first there is just the console session, and it is root's, so an instance of another user
    // finds no session to run in.
    std::map<std::string, uid_t> owners{{"c1", 0}};
    daemon_impl::session_lookup* previous_;
};

// An instance of a user other than root runs only in a session of its
// creator: it waits while there is none, and never goes to the console.
TEST(daemon_supervision, a_users_instance_waits_for_a_session_of_its_creator) {
    service_root root;
    owned_sessions sessions;
    tarq_test::log_capture log;
    running_service rs(root.settings, log);
    // The creator becomes uid 1234 with session "s3", which the lookup does not know yet.
    rs.caller = {0, ::getpid(), "s3", false, 1234, "s3"};
    rs.start("u1", {{"continuous", "true"}, {"hold", "30"}});
    ASSERT_TRUE(eventually(
        [&] { return log.has("u1: agent error: no session of the instance's creator"); }));
    EXPECT_TRUE(root.starts("u1").empty()) << "the console is another user's";
    // Nothing is sent to the service: its next try asks the lookup again and now finds the
    // creator's session.
    sessions.own("s3", 1234);
    // The error rule's retry, 10 s after the first try.
    ASSERT_TRUE(eventually([&] { return root.starts("u1").size() == 1; }, tarq_test::hang_wait));
    // The layer is shared with the earlier tests, so the last entry is the one that belongs to
    // this start.
    const auto started = layer.started_sessions();
    EXPECT_EQ(started.back(), "s3");
}

// A record without an owner file predates them and is root's; one whose owner
// file is there but does not read is nobody's known and waits.
TEST(daemon_supervision, an_unreadable_owner_file_makes_the_instance_wait) {
    service_root root;
    owned_sessions sessions;
    // The creator's session is there from the beginning, so an instance that waits does so because
    // of its owner file.
    sessions.own("s3", 1234);
    tarq_test::log_capture log;
    running_service rs(root.settings, log);
    rs.caller = {0, ::getpid(), "s3", false, 1234, "s3"};
    struct owner_case {
        const char* id;
        void (*spoil)(const std::string& owner_file);
        bool runs;
    };
    // o1 loses its owner file and must run. o2 gets a uid that is not a number. o3 gets a folder
    // in place of the file, so something is there but cannot be read as a file.
    const owner_case cases[] = {
        {"o1", [](const std::string& f) { ::unlink(f.c_str()); }, true},
        {"o2", [](const std::string& f) { std::ofstream(f) << "12x4\ns3"; }, false},
        {"o3",
         [](const std::string& f) {
             ::unlink(f.c_str());
             ::mkdir(f.c_str(), 0700);
         },
         false},
    };
    for (const owner_case& c : cases)
        rs.on_service([&] {
            int32_t exit_code = 0;
            // start returns the path of the record, and the owner file is that path with ".owner"
            // added. Starting and spoiling in one task keeps the scan from seeing the intact file.
            const std::string record =
                rs.s.start(c.id, "pkg1", "run", {{"continuous", "true"}, {"hold", "30"}}, exit_code,
                           &rs.caller);
            c.spoil(record + ".owner"); // before the scan, which runs on this thread
            return 0;
        });
    ASSERT_TRUE(eventually([&] { return root.starts("o1").size() == 1; }));
    for (const owner_case& c : cases) {
        if (c.runs) continue;
        SCOPED_TRACE(c.id);
        EXPECT_TRUE(eventually([&] {
            return log.has(std::string(c.id) +
                           ": agent error: no session of the instance's creator");
        }));
        // Checked after the message, when the try has been made and turned away. Earlier, an empty
        // list would prove nothing.
        EXPECT_TRUE(root.starts(c.id).empty());
    }
    EXPECT_TRUE(log.has("daemon_service: owner unknown, waiting: malformed owner file " +
                        root.tree.path("sessions/Zarn_agent_o2.dat.owner")));
}

// A missing or empty file gives an empty text, so a caller can poll a log that has not been
// written yet.
std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Forks and runs the host program with its stderr sent to the log file. _exit is reached if exec
// fails; it ends the child without running the exit handlers copied from the test process. The
// caller must collect the pid with exit_of, or the ended child stays as a zombie.
pid_t start_host(const service_root& root, const std::string& socket_name, const std::string& log) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string sessions = root.tree.path("sessions");
        const std::string install = root.tree.path("install");
        ::freopen(log.c_str(), "w", stderr);
        ::execl(SERVICE_HOST, SERVICE_HOST, install.c_str(), sessions.c_str(), socket_name.c_str(),
                nullptr);
        ::_exit(127);
    }
    return pid;
}

// Blocks until the child has ended. An exit code comes back as it is and a death by signal as the
// negative number, so a SIGTERM that nobody handled would give -15.
int exit_of(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST(daemon_service_main, sigterm_stops_the_service_in_order) {
    service_root root;
    const std::string log = root.tree.path("host.log");
    const pid_t host = start_host(root, root.settings.socket_name, log);
    // The signal must find the service at work; sent earlier, it could end the host before it has
    // set up its handling.
    ASSERT_TRUE(eventually([&] {
        return read_all(log).find("daemon_service: ipc initialized") != std::string::npos;
    }));
    ::kill(host, SIGTERM);
    EXPECT_EQ(exit_of(host), 0);
    // Read after the exit, so the log holds the whole shutdown.
    const std::string text = read_all(log);
    const auto to_six = text.find("daemon_service: switching from 4 to 6");
    const auto to_seven = text.find("daemon_service: switching from 6 to 7");
    // Both lines must be found before their places are compared, since npos would make the
    // comparison below meaningless.
    ASSERT_NE(to_six, std::string::npos) << text;
    ASSERT_NE(to_seven, std::string::npos) << text;
    EXPECT_LT(to_six, to_seven);
}

TEST(daemon_service_main, no_socket_no_service) {
    service_root root;
    const std::string log = root.tree.path("host.log");
    // A name below a folder that does not exist cannot be bound.
    const pid_t host = start_host(root, "missing-folder/x", log);
    // The host must give up with its own status instead of running on without a socket. The status
    // also tells this apart from a host that could not be executed, which gives 127.
    EXPECT_EQ(exit_of(host), daemon_exit::service_start_failed);
    EXPECT_EQ(read_all(log).find("ipc initialized"), std::string::npos);
}

} // namespace
