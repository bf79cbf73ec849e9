#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <thread>

#include "daemon/proc/attached_process.h"
#include "daemon/proc/child.h"
#include "daemon/proc/process_runner.h"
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

    bool throw_on_cout = false;

  private:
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
    std::vector<std::string> finish() {
        EXPECT_TRUE(eventually([&] { return cb->done(); }, tarq_test::hang_wait));
        return cb->events();
    }
};

using events = std::vector<std::string>;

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
    EXPECT_FALSE(c->wait_exit(500, status)) << "the child died with its starting thread";
    c->kill(0);
    ASSERT_TRUE(c->wait_exit(10000, status));
    EXPECT_EQ(status, 0);
    c->kill(5); // ended: nothing is signalled, the status stays
    ASSERT_TRUE(c->wait_exit(0, status));
    EXPECT_EQ(status, 0);
}

TEST(daemon_proc, an_attached_process_is_watched_until_it_ends) {
    tarq::refc_obj<recorder> null_pid(new recorder);
    EXPECT_FALSE(daemon_impl::attach_process(0, null_pid, ""));
    EXPECT_EQ(null_pid->events(), events{"error null process provided"});
    tarq::refc_obj<recorder> no_process(new recorder);
    EXPECT_FALSE(daemon_impl::attach_process(INT32_MAX, no_process, ""));
    EXPECT_EQ(no_process->events(), events{"error invalid process provided"});

    for (const bool by_terminate : {false, true}) {
        daemon_impl::child c("/bin/sleep", {"60"});
        tarq::refc_obj<recorder> cb(new recorder);
        auto control = daemon_impl::attach_process(c.pid(), cb, "4");
        ASSERT_TRUE(control);
        EXPECT_FALSE(cb->done());
        if (by_terminate)
            control->terminate();
        else
            c.kill(0);
        EXPECT_TRUE(eventually([&] { return cb->done(); }));
        EXPECT_EQ(cb->events(), (events{"session 4", "started", "stopped 0"}));
        int32_t status = 0;
        ASSERT_TRUE(c.wait_exit(10000, status));
        EXPECT_EQ(status, by_terminate ? -9 : 0) << "the watch's kill is not the child's owner's";
    }
}

} // namespace
