// Two graphical sessions on seat0 that session_harness.sh sets up in the
// private mount namespace, for the tests of commands in user sessions. A test
// program defines SESSION_HARNESS (the script's path) and registers
// harness_environment so that the sessions end with it.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/testing/daemon_run.h"
#include "daemon/testing/printed_pid.h"
#include "daemon/testing/private_root.h"
#include "foundation/process/system_info.h"

namespace daemon_test {

inline constexpr const char* harness_dir = "/tmp/vask-harness";
inline constexpr const char* minimal_env =
    "DBUS_SESSION_BUS_ADDRESS DISPLAY HOME PATH XAUTHORITY XDG_RUNTIME_DIR ";

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The first value of a field of a process's status ("Uid:", "PPid:"); empty
// once the process is gone.
inline std::string status_value(const std::string& pid, const std::string& field) {
    std::istringstream status(proc_text("/proc/" + pid + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) {
            std::istringstream fields(line.substr(field.size()));
            std::string first;
            fields >> first;
            return first;
        }
    return {};
}

// The real uid of a process.
inline std::string uid_of(const std::string& pid) {
    return status_value(pid, "Uid:");
}

// The sessions of the whole test program, set up by the first test that asks
// and ended with the program; reset() gives each test the same start.
class harness {
  public:
    static harness& get() {
        if (!instance()) instance().reset(new harness);
        return *instance();
    }
    static void end() { instance().reset(); }

    ~harness() {
        if (!skip_.empty()) return;
        run("down");
        end_own_children();
    }

    const std::string& skip_reason() const { return skip_; }
    const std::string& up_failure() const { return up_failure_; }
    static std::string dir() { return harness_dir; }
    std::string fact(const std::string& name) const {
        const auto it = facts_.find(name);
        return it == facts_.end() ? std::string() : it->second;
    }

    // Session 1 the console, nothing recorded, no agent.
    void reset() const {
        tarq::popen_read("rm -rf " + dir() + "/busctl.signal " + dir() + "/agents");
        std::ofstream(dir() + "/busctl.log").close(); // keeps its mode, which lets users write
        run("activate 1");
    }
    std::string run(const std::string& args) const {
        const auto space = args.find(' ');
        const std::string rest = space == std::string::npos ? "" : args.substr(space);
        return tarq::popen_read(std::string("sh ") + SESSION_HARNESS + " " + args.substr(0, space) +
                                " " + harness_dir + rest + " 2>&1");
    }
    // A property change on a logind object, through the mock's own interface.
    void update(const std::string& object, const std::string& interface,
                const std::string& changes) const {
        tarq::popen_read(dir() +
                         "/bin/busctl.real --address=unix:path=/run/dbus/"
                         "system_bus_socket call org.freedesktop.login1 " +
                         object + " org.freedesktop.DBus.Mock UpdateProperties 'sa{sv}' " +
                         interface + " " + changes);
    }
    // One property, structures included (UpdateProperties takes none).
    void set(const std::string& object, const std::string& interface, const std::string& name,
             const std::string& value) const {
        tarq::popen_read(dir() +
                         "/bin/busctl.real --address=unix:path=/run/dbus/"
                         "system_bus_socket call org.freedesktop.login1 " +
                         object + " org.freedesktop.DBus.Properties Set ssv " + interface + " " +
                         name + " " + value);
    }
    std::vector<std::string> busctl_runs() const { return lines_of(slurp(dir() + "/busctl.log")); }
    // What busctl records of a run as user n.
    std::string busctl_run_as(int n) const {
        return "uid=" + fact("uid" + std::to_string(n)) +
               " gid=" + fact("gid" + std::to_string(n)) +
               " groups=" + fact("groups" + std::to_string(n)) + " env=" + minimal_env;
    }

  private:
    static std::unique_ptr<harness>& instance() {
        static std::unique_ptr<harness> h;
        return h;
    }

    harness() {
        if (!daemon_test::in_private_root()) {
            skip_ = daemon_test::private_root_skip_reason();
            return;
        }
        if (tarq::popen_read("/usr/bin/python3 -c 'import dbusmock' 2>&1; echo $?") != "0") {
            skip_ = "needs python3-dbusmock";
            return;
        }
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        const std::string out = run("up");
        for (const std::string& line : lines_of(slurp(dir() + "/facts")))
            if (const auto eq = line.find('='); eq != std::string::npos)
                facts_[line.substr(0, eq)] = line.substr(eq + 1);
        if (facts_.count("gui2") == 0) up_failure_ = "the harness did not come up: " + out;
    }

    std::string skip_;
    std::string up_failure_;
    std::map<std::string, std::string> facts_;
};

struct harness_environment : ::testing::Environment {
    void TearDown() override { harness::end(); }
};

#define REQUIRE_HARNESS(h)                                                                         \
    do {                                                                                           \
        if (!(h).skip_reason().empty()) GTEST_SKIP() << (h).skip_reason();                         \
        ASSERT_EQ((h).up_failure(), "");                                                           \
        (h).reset();                                                                               \
    } while (0)

} // namespace daemon_test
