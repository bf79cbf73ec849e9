// The process layer's control of one request, or of one process it watches
// itself (an agent start's busctl, an attached process). Belongs to os_queue:
// every field below is read and written there only; terminate, which any
// thread may call, only posts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "daemon/proc/os_proc_cb.h"
#include "foundation/base/refcount.h"

namespace daemon_impl {

class proc_ctrl final : public os_proc_ctrl {
  public:
    explicit proc_ctrl(tarq::refc_obj<os_proc_cb> callbacks);
    ~proc_ctrl() override;

    // "proc." + a process-wide counter + ".": the prefix of every log line about it.
    const std::string& name() const { return name_; }

    void terminate() override;
    // Ends the request once: the agent's command through the inner control,
    // a watched process by SIGKILL.
    void do_terminate();

    // The callbacks, taken out once; afterwards null.
    tarq::refc_obj<os_proc_cb> take_callbacks();
    // Puts (possibly wrapped) callbacks back before they are handed on.
    void set_callbacks(tarq::refc_obj<os_proc_cb> callbacks);
    // Take the callbacks out and report; nothing once taken. Failures of the
    // callbacks are swallowed.
    void report_error(const char* text);
    void report_exit(int32_t status);
    // Reports that precede the end; nothing once the callbacks are taken.
    void report_session(const std::string& session);
    void report_started(int64_t pid);

    // Watches the process pid until it ends: a child of ours through waitpid,
    // any other through a pidfd (so that a reused pid is never mistaken for
    // it, and never killed).
    void watch_child(pid_t pid);
    void watch_foreign(pid_t pid);

    tarq::refc_obj<os_proc_ctrl> inner;
    bool stopped = false;

  private:
    void poll_child(int attempts_left);
    void poll_foreign();
    void schedule_poll(bool child);
    void end_watch(int32_t status);

    std::string name_;
    tarq::refc_obj<os_proc_cb> callbacks_;
    pid_t pid_ = 0;
    int pidfd_ = -1;
};

// How often a watched process is looked at.
inline constexpr int64_t proc_poll_ms = 500;

} // namespace daemon_impl
