// D-Bus daemons of the tests: a private system bus with logind played by
// python-dbusmock, and session buses of an unprivileged user. Each daemon is
// a child of the test, ended with the object that started it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/process/system_info.h"
#include "foundation/testing/eventually.h"

extern char** environ;

namespace daemon_test {

// A child of the test, ended (SIGTERM) and reaped with the object. Until it
// is reaped its pid stays its own, so the signal reaches no other process.
class started_process {
  public:
    // command: shell words; its output goes to log.
    started_process(const std::string& command, const std::string& log) {
        const std::string line = "exec " + command + " >" + log + " 2>&1 </dev/null";
        const char* argv[] = {"sh", "-c", line.c_str(), nullptr};
        if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) !=
            0)
            pid_ = 0;
    }
    ~started_process() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    started_process(const started_process&) = delete;
    started_process& operator=(const started_process&) = delete;
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = 0;
};

inline std::string bus_config(const std::string& type, const std::string& socket,
                              const std::string& service_dir) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>" +
           type + "</type>\n  <listen>unix:path=" + socket +
           "</listen>\n  <auth>EXTERNAL</auth>\n" +
           (service_dir.empty() ? "" : "  <servicedir>" + service_dir + "</servicedir>\n") +
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow receive_sender=\"*\"/>\n  </policy>\n</busconfig>\n";
}

// A bus daemon on a socket in folder, run as user (empty: as this process).
class bus_daemon {
  public:
    bus_daemon(const std::string& folder, const std::string& type, const std::string& user,
               const std::string& service_dir = "")
        : socket_(folder + "/bus") {
        std::filesystem::create_directories(folder);
        if (!user.empty()) tarq::popen_read("chown " + user + " " + folder);
        std::ofstream(folder + "/bus.conf") << bus_config(type, socket_, service_dir);
        const std::string as_user =
            user.empty() ? "" : "setpriv --reuid=" + user + " --regid=nogroup --clear-groups ";
        process_ = std::make_unique<started_process>(
            as_user + "dbus-daemon --nofork --config-file=" + folder + "/bus.conf",
            folder + "/bus.log");
        ready_ = process_->started() &&
                 tarq_test::eventually([&] { return std::filesystem::exists(socket_); });
    }
    bool ready() const { return ready_; }
    std::string address() const { return "unix:path=" + socket_; }

  private:
    std::string socket_;
    std::unique_ptr<started_process> process_;
    bool ready_ = false;
};

} // namespace daemon_test
