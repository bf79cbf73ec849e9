// Processes that a test knows only by a number another process printed (a
// shell's $$ or $!). By the time the test acts the number may name another
// process, so each is reached through a pidfd, and counts as the process
// meant only while its command line holds a marker, read after the pidfd is
// open so that both name the same process.
#pragma once

#include "foundation/testing/eventually.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <exception>
#include <string>

namespace daemon_test {

// A /proc file read with plain reads: a process that exits meanwhile fails
// the read with ESRCH, which a filebuf would turn into an exception.
inline std::string proc_text(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, n);
    ::close(fd);
    return text;
}

// An owned pidfd of the process a printed number names, or none.
class printed_process {
  public:
    // None when the number's process is gone or its command line (blanks
    // for the separating NULs) lacks marker.
    printed_process(const std::string& pid, const std::string& marker) : pid_(pid) {
        int number = 0;
        try {
            number = std::stoi(pid);
        } catch (const std::exception&) {
            return; // not a number: nothing printed it
        }
        if (number <= 1) return;
        fd_ = static_cast<int>(::syscall(SYS_pidfd_open, number, 0));
        if (fd_ < 0) return;
        // A shell prints $! as soon as it has forked. While the child is inside
        // execve, between dropping the old image and laying out the new
        // arguments, its command line reads empty; only a running process's
        // settled command line decides.
        std::string cmdline;
        tarq_test::eventually([&] {
            cmdline = proc_text("/proc/" + pid + "/cmdline");
            return !cmdline.empty() || !running();
        });
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        if (cmdline.find(marker) == std::string::npos || !running()) reset();
    }
    printed_process(const printed_process&) = delete;
    printed_process& operator=(const printed_process&) = delete;
    ~printed_process() { reset(); }

    bool held() const { return fd_ >= 0; }
    // A pidfd polls readable once its process has exited.
    bool running() const {
        pollfd p{fd_, POLLIN, 0};
        return fd_ >= 0 && ::poll(&p, 1, 0) == 0;
    }
    void kill(int signal = SIGKILL) const {
        if (fd_ >= 0) ::syscall(SYS_pidfd_send_signal, fd_, signal, nullptr, 0);
    }
    // SIGKILL to the parent: it is opened, then confirmed while this process
    // still runs and still names it, so a number used again is never hit.
    void kill_parent() const {
        if (!running()) return;
        const std::string parent = parent_pid();
        printed_process p(parent, "");
        if (p.held() && running() && parent_pid() == parent) p.kill();
    }

  private:
    std::string parent_pid() const {
        const std::string status = proc_text("/proc/" + pid_ + "/status");
        const auto at = status.find("\nPPid:");
        if (at == std::string::npos) return {};
        const auto start = status.find_first_not_of(" \t", at + 6);
        return status.substr(start, status.find('\n', start) - start);
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::string pid_;
    int fd_ = -1;
};

// What the test packages' commands end up running, so that a printed number
// is known to be theirs.
inline constexpr const char* sleeping_command = "sleep 100000";

// Runs, and is the process meant.
inline bool running(const std::string& pid, const std::string& marker) {
    return printed_process(pid, marker).running();
}

} // namespace daemon_test
