// Helpers for tests on real files: a temporary tree, a recording file-access
// hook, and running a check as an unprivileged user.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "foundation/abi/host_slots_internal.h"
#include "foundation/base/exception.h"

namespace tarq_test {

class temp_tree {
  public:
    temp_tree() {
        char pattern[] = "/tmp/tarq-fs-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (!made) std::abort();
        root_ = made;
    }
    // Moved aside before removal: a watcher that re-creates a watched folder
    // inside the tree when it goes (a service's sessions folder) then finds no
    // parent to create it in.
    ~temp_tree() {
        std::error_code ec;
        const std::string aside = root_ + ".removed";
        std::filesystem::remove_all(::rename(root_.c_str(), aside.c_str()) == 0 ? aside : root_,
                                    ec);
    }
    temp_tree(const temp_tree&) = delete;
    temp_tree& operator=(const temp_tree&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }

    std::string write(const std::string& relative, const std::string& content) const {
        const std::string p = path(relative);
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    std::string mkdir(const std::string& relative) const {
        const std::string p = path(relative);
        std::filesystem::create_directories(p);
        return p;
    }

  private:
    std::string root_;
};

// The text of the tarq::exception that f throws.
inline std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const tarq::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline mode_t mode_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Installs a file-access hook that records (path, kind) for its lifetime.
class recording_hook {
  public:
    using entry = std::pair<std::string, uint32_t>;

    recording_hook() {
        active() = this;
        previous_ = tarq::host::slots.file_access_hook_cell;
        tarq::host::slots.file_access_hook_cell = &cell_;
    }
    ~recording_hook() {
        tarq::host::slots.file_access_hook_cell = previous_;
        active() = nullptr;
    }
    recording_hook(const recording_hook&) = delete;
    recording_hook& operator=(const recording_hook&) = delete;

    std::vector<entry> take() { return std::exchange(calls_, {}); }

  private:
    static recording_hook*& active() {
        static recording_hook* current = nullptr;
        return current;
    }
    static void record(const char* path, std::size_t length, uint32_t kind) {
        if (recording_hook* h = active()) h->calls_.emplace_back(std::string(path, length), kind);
    }

    tarq::file_access_hook cell_{&record};
    tarq::file_access_hook* previous_ = nullptr;
    std::vector<entry> calls_;
};

// A FIFO at path with a child process that writes `content` whenever a reader
// has it open (a slow reader may get it more than once). A reader that waits
// in open is released with that content rather than hanging the test; a
// reader that refuses the FIFO gets nothing.
class fed_fifo {
  public:
    fed_fifo(const std::string& path, const std::string& content) {
        if (::mkfifo(path.c_str(), 0600) != 0) std::abort();
        writer_ = ::fork();
        if (writer_ == 0) {
            ::signal(SIGPIPE, SIG_IGN); // a reader that leaves at once is no failure
            for (;;) {
                const int fd = ::open(path.c_str(), O_WRONLY);
                if (fd < 0) ::_exit(1);
                (void)!::write(fd, content.data(), content.size());
                ::close(fd);
            }
        }
    }
    ~fed_fifo() {
        ::kill(writer_, SIGKILL);
        ::waitpid(writer_, nullptr, 0);
    }
    fed_fifo(const fed_fifo&) = delete;
    fed_fifo& operator=(const fed_fifo&) = delete;

  private:
    pid_t writer_ = -1;
};

inline constexpr const char* nobody_skip_reason = "needs root to switch to the user nobody";

// Runs body in a child process as the user "nobody"; body's result is the
// child's exit code. Skips the test when that user cannot be taken.
template <class F> int run_as_nobody(F body) {
    const passwd* pw = ::getpwnam("nobody");
    if (!pw || ::geteuid() != 0) return -1;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(125);
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -2;
    return WEXITSTATUS(status);
}

#define TARQ_SKIP_UNLESS_NOBODY(result)                                                            \
    do {                                                                                           \
        if ((result) == -1 || (result) == 125) GTEST_SKIP() << tarq_test::nobody_skip_reason;      \
    } while (0)

} // namespace tarq_test
