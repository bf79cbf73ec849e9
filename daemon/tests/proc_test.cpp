/*
 * Runs real programs such as /bin/sh and sleep and compares what the process code reports about
 * them with expected event lists. The first tests build a run, which starts the program with a
 * recorder as its callback, and then call finish, which waits for the closing error or stopped
 * report. The recorder guards its state with a mutex, so a test can poll it while callbacks still
 * arrive. Other tests go to the synchronous runner, the child object or a process group directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "daemon/proc/child.h"
#include "daemon/proc/process_group.h"
#include "daemon/proc/process_runner.h"
#include "daemon/testing/printed_pid.h"
#include "foundation/testing/eventually.h"
#include "foundation/testing/fs_test_util.h"

namespace {

using tarq_test::eventually;

// Records every report of one run; the output chunks apart.
class recorder final : public daemon_impl::os_proc_cb {
  public:
    void starting() override { add("starting"); }
    void error(const char* text) override { add(std::string("error ") + text, true); }
    void session(const std::string& id) override { add("session " + id); }
    void started(int64_t pid) override {
        {
            // The pid is stored before the event is added, so whoever sees "started" also finds
            // has_started true. add locks the same mutex, so this inner scope must release it
            // first.
            std::lock_guard<std::mutex> g(mutex_);
            pid_ = pid;
        }
        add("started");
    }
    void stopped(int32_t status) override { add("stopped " + std::to_string(status), true); }
    void cout(const std::string& chunk) override {
        {
            std::lock_guard<std::mutex> g(mutex_);
            chunks_.push_back(chunk);
        }
        if (throw_on_cout) throw std::runtime_error("callback failed");
    }

    bool done() const {
        std::lock_guard<std::mutex> g(mutex_);
        return done_;
    }
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> g(mutex_);
        return events_;
    }
    std::vector<std::string> chunks() const {
        std::lock_guard<std::mutex> g(mutex_);
        return chunks_;
    }
    bool has_started() const {
        std::lock_guard<std::mutex> g(mutex_);
        return pid_ > 0;
    }

    // Set before the program starts, since cout reads it without the lock. The chunk is stored
    // before the throw, so no output is lost.
    bool throw_on_cout = false;

  private:
    // The event and the done mark change under one lock, so whoever sees done also finds the last
    // event in the list. Once set, done_ stays set.
    void add(const std::string& e, bool last = false) {
        std::lock_guard<std::mutex> g(mutex_);
        events_.push_back(e);
        done_ = done_ || last;
    }
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<std::string> chunks_;
    int64_t pid_ = 0;
    bool done_ = false;
};

struct run {
    tarq::refc_obj<recorder> cb{new recorder};
    tarq::refc_obj<daemon_impl::os_proc_ctrl> control;

    run(const std::string& program, const std::vector<std::string>& args,
        const std::string& session = "", bool throwing = false) {
        cb->throw_on_cout = throwing;
        control = daemon_impl::start_process(cb, program, args, session);
    }
    // A time-out fails the test but does not abort it: the caller still gets the events recorded
    // so far and can show them.
    std::vector<std::string> finish() {
        EXPECT_TRUE(eventually([&] { return cb->done(); }, tarq_test::hang_wait));
        return cb->events();
    }
};

using events = std::vector<std::string>;

// An exit code is reported as it is, a death by signal as the negative signal number: SIGTERM is
// 15 and gives -15.
TEST(daemon_proc, statuses_of_real_programs) {
    struct row {
        const char* script;
        events expected;
    } rows[] = {
        {"exit 3", {"starting", "started", "stopped 3"}},
        {"kill -TERM $$", {"starting", "started", "stopped -15"}},
        // Not sent by the daemon: a SIGKILL from elsewhere is no clean end.
        {"kill -KILL $$", {"starting", "started", "stopped -9"}},
    };
    for (const row& r : rows) {
        run one("/bin/sh", {"-c", r.script});
        EXPECT_EQ(one.finish(), r.expected) << r.script;
        EXPECT_TRUE(one.cb->chunks().empty()) << r.script;
    }
}

// Zero bytes would expose any handling of the output as C text. Where the chunks are cut is left
// open: there must be more than one, and joined in order they must give the 20000 bytes.
TEST(daemon_proc, output_arrives_in_chunks_unchanged) {
    run one("/usr/bin/head", {"-c", "20000", "/dev/zero"}, "7", true);
    EXPECT_EQ(one.finish(), (events{"starting", "session 7", "started", "stopped 0"}))
        << "a throwing callback does not stop the run";
    std::string all;
    for (const std::string& c : one.cb->chunks())
        all += c;
    EXPECT_GT(one.cb->chunks().size(), 1u);
    EXPECT_EQ(all, std::string(20000, '\0'));
}

// The first exec closes the shell's output and the second turns the shell into sleep, so the
// output ends long before the process would. The kill is the daemon's own, hence status 0 and not
// a negative signal number.
TEST(daemon_proc, a_child_that_outlives_its_output_is_killed_and_stops_cleanly) {
    run one("/bin/sh", {"-c", "exec >&-; exec sleep 60"});
    EXPECT_EQ(one.finish(), (events{"starting", "started", "stopped 0"}));
}

TEST(daemon_proc, terminate_mid_run_stops_with_zero) {
    run one("/bin/sleep", {"60"});
    ASSERT_TRUE(eventually([&] { return one.cb->has_started(); }));
    one.control->terminate();
    EXPECT_EQ(one.finish(), (events{"starting", "started", "stopped 0"}));
}

TEST(daemon_proc, programs_that_cannot_run_report_errors) {
    tarq_test::temp_tree tree;
    // This file gets no execute bit, unlike the garbage one, so it is turned down before any
    // "starting" event, just like a missing file.
    const std::string plain = tree.write("plain", "#!/bin/sh\n");
    const std::string garbage = tree.write("garbage", std::string("\x7f\x45\x4c\x46\x01", 5));
    ::chmod(garbage.c_str(), 0755);

    run not_executable(plain, {});
    EXPECT_EQ(not_executable.finish(), (events{"error executable not found"}));
    run missing(tree.path("missing"), {});
    EXPECT_EQ(missing.finish(), (events{"error executable not found"}));

    // exec itself fails: reported as a failure, never as a clean stop.
    run bad_format(garbage, {});
    const events e = bad_format.finish();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0], "starting");
    EXPECT_EQ(e[1].rfind("error :Error from 'exec'", 0), 0u) << e[1];
}

class sync_recorder final : public daemon_impl::simple_proc {
  public:
    void started(int64_t) override { log += "started;"; }
    void cout(const std::string& chunk) override { log += "cout " + chunk + ";"; }
    void stopped(int status) override { log += "stopped " + std::to_string(status) + ";"; }
    std::string log;
};

TEST(daemon_proc, run_process_sync_reports_and_limits) {
    sync_recorder ok;
    EXPECT_EQ(daemon_impl::run_process_sync(ok, "/bin/sh", {"-c", "echo hi; exit 5"}, 0), 5);
    EXPECT_EQ(ok.log, "started;cout hi\n;stopped 5;");

    sync_recorder silent;
    // The limit of 1 runs out before sleep ends. The call returns -1 and the reason arrives
    // through cout, as if the program had printed it. The runs that end by themselves pass 0.
    EXPECT_EQ(daemon_impl::run_process_sync(silent, "/bin/sleep", {"3"}, 1), -1);
    EXPECT_EQ(silent.log, "started;cout error running: :Error in 'read';stopped -1;");

    sync_recorder killed;
    EXPECT_EQ(daemon_impl::run_process_sync(killed, "/bin/sh", {"-c", "kill -KILL $$"}, 0), -9);
}

// A parent-death signal follows the thread that forked: a command started
// from a worker thread must survive that thread's end.
TEST(daemon_proc, a_child_outlives_the_thread_that_started_it) {
    std::shared_ptr<daemon_impl::child> c;
    std::thread([&] {
        c = std::make_shared<daemon_impl::child>("/bin/sleep", std::vector<std::string>{"60"});
    }).join();
    int32_t status = 0;
    // False means the child still runs. Half a second gives a parent-death signal time to show.
    EXPECT_FALSE(c->wait_exit(500, status)) << "the child died with its starting thread";
    // This ends the child with status 0. The later kill passes 5, so a status overwritten after
    // the end would be noticed.
    c->kill(0);
    ASSERT_TRUE(c->wait_exit(10000, status));
    EXPECT_EQ(status, 0);
    c->kill(5); // ended: nothing is signalled, the status stays
    ASSERT_TRUE(c->wait_exit(0, status));
    EXPECT_EQ(status, 0);
}

// Gives 0 while the file is missing or empty, so a caller can poll until a pid appears.
pid_t pid_in(const tarq_test::temp_tree& tree, const std::string& name) {
    std::ifstream in(tree.path(name));
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// What a command forks goes with it: when it is stopped, and when it ends.
TEST(daemon_proc, a_commands_children_end_with_it) {
    // The forked sleep writes to /dev/null so that it does not hold the command's output pipe open
    // after the shell has ended.
    const struct {
        const char* what;
        const char* script; // $1: the file for the forked child's pid
        bool terminate;
    } cases[] = {
        {"stopped", "sleep 100000 >/dev/null & echo $! >$1; wait", true},
        {"ended", "sleep 100000 >/dev/null & echo $! >$1; exit 3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tarq_test::temp_tree tree;
        const std::string pid_file = tree.path("forked");
        run r("/bin/sh", {"-c", c.script, "sh", pid_file});
        ASSERT_TRUE(eventually([&] { return pid_in(tree, "forked") > 0; }));
        // Not held when it is gone already: an ended command's group may end first.
        const daemon_test::printed_process forked(std::to_string(pid_in(tree, "forked")),
                                                  daemon_test::sleeping_command);
        if (c.terminate) r.control->terminate();
        ASSERT_TRUE(eventually([&] { return r.cb->done(); }));
        EXPECT_TRUE(eventually([&] { return !forked.running(); }));
        forked.kill(); // whatever the outcome, nothing is left behind
    }
}

// The service's view: a group whose leader has gone, ended by its owner's uid.
TEST(daemon_proc, a_group_left_by_its_leader_is_ended) {
    tarq_test::temp_tree tree;
    const std::string pids = tree.path("pids");
    // The single quotes leave $$ to the shell that setsid starts, which leads the new group. The
    // file then holds that shell's pid, followed by the pid of its sleep.
    const std::string cmd = "setsid sh -c 'echo $$ >" + pids +
                            "; sleep 100000 >/dev/null 2>&1 & echo $! >>" + pids + "'";
    // system returns once that shell has ended, so both pids are written and the leader is gone.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(pids);
    pid_t leader = 0;
    std::string forked_pid;
    in >> leader >> forked_pid;
    // The leader has ended; its number stays a group id while the group lives.
    const daemon_test::printed_process forked(forked_pid, daemon_test::sleeping_command);
    ASSERT_TRUE(forked.running());
    // The wrong uid comes first: it must end nothing and leave the group alive for the matching
    // call.
    EXPECT_EQ(daemon_impl::end_process_group(leader, ::getuid() + 1), 0) << "another user's";
    EXPECT_EQ(daemon_impl::end_process_group(leader, ::getuid()), 1);
    EXPECT_TRUE(eventually([&] { return !forked.running(); }));
    forked.kill();
}

} // namespace
