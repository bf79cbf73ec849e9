// daemon_impl::child: one started program with pipes on its standard input
// and output, watched through a pidfd. Unlike tarq::child_process it reports
// a failed exec to the starter instead of dying with SIGKILL, and waits for
// the end without polling on a clock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace daemon_impl {

class child {
  public:
    static constexpr int32_t not_ended = -1;
    static constexpr int32_t killed_status = -9;

    // argv is the program followed by args; the environment and folder are
    // ours, standard error stays ours. A failed exec throws from here.
    // death_signal, when not 0, reaches the program once the thread that
    // started it ends (a parent-death signal follows the forking thread).
    // own_group: the program leads a process group of its own, which is
    // ended with it: each kill reaches the whole group, and so does the end
    // of the program itself, so that nothing it forked outlives it.
    child(const std::string& program, const std::vector<std::string>& args, int death_signal = 0,
          bool own_group = false);
    // Kills a child that still runs and reaps it.
    ~child();
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    pid_t pid() const { return pid_; }
    void close_stdin();
    // One read of at most 8 KiB appended to out; false at the end of output.
    // A positive limit: a child silent that long is killed (status -9) and the
    // read fails with "Error in 'read'".
    bool read(std::string& out, int limit_s);
    // Waits at most timeout_ms for the end; true once ended, with its status.
    bool wait_exit(int64_t timeout_ms, int32_t& status);
    // SIGKILL through the pidfd, so that a pid used again is never hit; the
    // end it causes is reported as `status`. Any thread; nothing once ended.
    void kill(int32_t status);

  private:
    bool reap_locked(bool block);
    // While the leader is unreaped its pid names only its group.
    void kill_group_locked();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::mutex mutex_;
    bool own_group_ = false;
    bool reaped_ = false;
    bool killed_ = false;
    int32_t kill_status_ = 0;
    int32_t status_ = not_ended;
};

} // namespace daemon_impl
