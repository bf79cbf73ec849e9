#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "foundation/base/exception.h"
#include "foundation/fs/fs_notifier.h"
#include "foundation/testing/fs_test_util.h"
#include "foundation/testing/log_capture.h"

namespace {

using namespace std::chrono_literals;

constexpr auto patience = 20s;

enum class call { changed, established, failed };

// Counts the callbacks per root; can hold the watcher thread inside a
// changed call, or make one throw.
class recorder : public tarq::fs_notifier_cb {
  public:
    void changed(const std::string& root) override {
        record(call::changed, root);
        std::unique_lock<std::mutex> g(mutex_);
        if (root == hold_root_) {
            held_ = true;
            cv_.notify_all();
            cv_.wait(g, [&] { return hold_root_.empty(); });
        }
        if (root == throw_root_) {
            throw_root_.clear();
            throw tarq::exception("callback refused");
        }
    }
    void watch_established(const std::string& root) override { record(call::established, root); }
    void watch_failed(const std::string& root) override { record(call::failed, root); }

    int count(call c, const std::string& root) {
        std::lock_guard<std::mutex> g(mutex_);
        return counts_[{c, root}];
    }
    bool wait_count(call c, const std::string& root, int n) {
        std::unique_lock<std::mutex> g(mutex_);
        return cv_.wait_for(g, patience, [&] { return counts_[{c, root}] >= n; });
    }

    // The next changed call for root waits inside the callback until release().
    void hold(const std::string& root) {
        std::lock_guard<std::mutex> g(mutex_);
        hold_root_ = root;
    }
    bool wait_held() {
        std::unique_lock<std::mutex> g(mutex_);
        return cv_.wait_for(g, patience, [&] { return held_; });
    }
    void release() {
        std::lock_guard<std::mutex> g(mutex_);
        hold_root_.clear();
        cv_.notify_all();
    }
    void throw_once(const std::string& root) {
        std::lock_guard<std::mutex> g(mutex_);
        throw_root_ = root;
    }

  private:
    void record(call c, const std::string& root) {
        std::lock_guard<std::mutex> g(mutex_);
        ++counts_[{c, root}];
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::pair<call, std::string>, int> counts_;
    std::string hold_root_, throw_root_;
    bool held_ = false;
};

void touch(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

// A notifier over a temporary tree with a marker root. All watches share one
// inotify queue that the thread reads in order, so once an event of the
// marker root has been reported, every earlier event has been handled.
class FsNotifier : public testing::Test {
  protected:
    void SetUp() override {
        marker_ = tree_.mkdir("marker");
        notifier_ = tarq::make_refc<tarq::fs_notifier_ex>(callback_, -1);
        notifier_->add(marker_, 0);
        ASSERT_TRUE(callback_->wait_count(call::established, marker_, 1));
    }

    // Returns once everything done to the file system so far has been reported.
    void settle() {
        const int seen = callback_->count(call::changed, marker_);
        touch(marker_ + "/m" + std::to_string(marks_++));
        ASSERT_TRUE(callback_->wait_count(call::changed, marker_, seen + 1));
    }
    // Whether changing `path` (creating a file in it) is reported for root.
    bool reports(const std::string& root, const std::string& folder) {
        settle();
        const int before = changes(root);
        touch(folder + "/probe" + std::to_string(marks_++));
        settle();
        return changes(root) > before;
    }
    int changes(const std::string& root) { return callback_->count(call::changed, root); }
    std::string watched_root(const std::string& name, uint32_t depth) {
        const std::string root = tree_.mkdir(name);
        notifier_->add(root, depth);
        EXPECT_TRUE(callback_->wait_count(call::established, root, 1));
        return root;
    }

    tarq_test::temp_tree tree_;
    std::string marker_;
    tarq::refc_obj<recorder> callback_ = tarq::make_refc<recorder>();
    tarq::refc_obj<tarq::fs_notifier_ex> notifier_;
    int marks_ = 0;
};

TEST_F(FsNotifier, RootOnly) {
    const std::string root = tree_.mkdir("root");
    tree_.mkdir("root/sub");
    notifier_->add(root, 0);
    ASSERT_TRUE(callback_->wait_count(call::established, root, 1));
    settle();
    EXPECT_EQ(changes(root), 0);
    EXPECT_TRUE(reports(root, root));
    EXPECT_FALSE(reports(root, root + "/sub"));
}

TEST_F(FsNotifier, DepthFollowsNewFolders) {
    tree_.mkdir("root/one");
    tree_.mkdir("root/two");
    const std::string root = watched_root("root", 1);
    EXPECT_TRUE(reports(root, root + "/one"));
    EXPECT_TRUE(reports(root, root + "/two"));
    // A folder made in the root is watched one level less deep: its own new
    // folder is not.
    tree_.mkdir("root/new");
    EXPECT_TRUE(reports(root, root + "/new"));
    tree_.mkdir("root/new/deeper");
    EXPECT_FALSE(reports(root, root + "/new/deeper"));
}

TEST_F(FsNotifier, RemovingAFolderKeepsItsSiblings) {
    tree_.mkdir("root/b/inner");
    tree_.mkdir("root/bc");
    const std::string root = watched_root("root", 2);
    std::filesystem::remove_all(root + "/b");
    EXPECT_TRUE(reports(root, root + "/bc"));
}

TEST_F(FsNotifier, MovedFoldersJoinAndLeave) {
    tree_.mkdir("outside/in");
    tree_.mkdir("root/out");
    const std::string root = watched_root("root", 1);
    std::filesystem::rename(tree_.path("outside/in"), root + "/in");
    EXPECT_TRUE(reports(root, root + "/in"));
    std::filesystem::rename(root + "/out", tree_.path("outside/out"));
    EXPECT_FALSE(reports(root, tree_.path("outside/out")));
}

TEST_F(FsNotifier, MissingRootIsRetried) {
    const std::string root = tree_.path("later");
    notifier_->add(root, 0);
    // Once on arrival, once in the retry pass after it.
    ASSERT_TRUE(callback_->wait_count(call::failed, root, 2));
    EXPECT_EQ(callback_->count(call::established, root), 0);
    tree_.mkdir("later");
    settle(); // any event wakes the thread, whose retry pass then finds the root
    ASSERT_TRUE(callback_->wait_count(call::established, root, 1));
    EXPECT_TRUE(callback_->wait_count(call::changed, root, 1));
    EXPECT_TRUE(reports(root, root));

    // A deleted root is watched again once it is back.
    const int failures = callback_->count(call::failed, root);
    std::filesystem::remove_all(root);
    ASSERT_TRUE(callback_->wait_count(call::failed, root, failures + 1));
    tree_.mkdir("later");
    settle();
    ASSERT_TRUE(callback_->wait_count(call::established, root, 2));
    EXPECT_TRUE(reports(root, root));
}

TEST_F(FsNotifier, QueueOverflowIsAChangeOfEveryRoot) {
    int limit = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    if (limit <= 0 || limit > 200000) GTEST_SKIP() << "inotify queue limit " << limit;
    const std::string flooded = watched_root("flooded", 1);
    const std::string quiet = watched_root("quiet", 0);
    settle();

    // Hold the thread inside a callback while more events arrive than the queue keeps.
    callback_->hold(flooded);
    touch(flooded + "/first");
    ASSERT_TRUE(callback_->wait_held());
    for (int i = 0; i < limit + 100; ++i)
        touch(flooded + "/f" + std::to_string(i));
    tree_.mkdir("flooded/late"); // its event is lost with the overflow
    callback_->release();

    EXPECT_TRUE(callback_->wait_count(call::changed, quiet, 1));
    EXPECT_TRUE(reports(flooded, flooded + "/late"));
}

TEST_F(FsNotifier, FailingCallbackDoesNotEndTheWatcher) {
    const std::string root = watched_root("root", 0);
    callback_->throw_once(root);
    tarq_test::log_capture log;
    touch(root + "/a");
    ASSERT_TRUE(callback_->wait_count(call::changed, root, 1));
    EXPECT_TRUE(reports(root, root));
    EXPECT_TRUE(log.has("inotify_fs_thread::run: failed: callback refused"));
}

} // namespace
