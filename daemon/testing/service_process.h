// The launcher's "--service" as a child of the test program, the way the
// session harness starts it, so that a test can kill it and start it anew.
#pragma once

#include <chrono>
#include <string>

#include "daemon/proc/child.h"
#include "daemon/testing/daemon_run.h"
#include "foundation/testing/eventually.h"

namespace daemon_test {

// Starts through busctl and an agent may take this long on a loaded machine.
inline constexpr std::chrono::milliseconds service_wait{30000};

class service_process {
  public:
    explicit service_process(const daemon_copy& daemon)
        : log_(daemon.folder() + "/vask_daemon.out"),
          process_("/bin/sh", {"-c", "cd / && exec env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin " +
                                         daemon.launcher() + " --service >" + daemon.folder() +
                                         "/service.stdout 2>&1"}) {}
    std::string log() const { return slurp(log_); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    // Commands that ask for the console start once the service knows it.
    bool knows_console() const {
        return tarq_test::eventually([&] { return logged("sdbus: new active session info: [s1"); },
                                     service_wait);
    }
    void kill() { process_.kill(daemon_impl::child::killed_status); }

  private:
    std::string log_;
    daemon_impl::child process_;
};

} // namespace daemon_test
