// A private Xvnc on a loopback port for tests and benchmarks: started with
// security type None, ended (SIGTERM) with the object.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testing/eventually.h"

extern char** environ;

namespace vask_test {

// Runs a program with its output dropped; the pid, or -1.
inline pid_t spawn_quiet(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// True when the program ran and exited with 0.
inline bool run_quiet(const std::vector<std::string>& args) {
    const pid_t pid = spawn_quiet(args);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

inline bool have_program(const char* program) {
    return run_quiet({"sh", "-c", std::string("command -v ") + program});
}

// Writes all of bytes; false when the peer is gone.
inline bool send_all(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

class xvnc_server {
  public:
    explicit xvnc_server(const std::string& geometry, int offset = 0)
        : number_(free_display(40 + offset + static_cast<int>(getpid() % 50))),
          display_(":" + std::to_string(number_)) {
        pid_ = spawn_quiet({"Xvnc", display_, "-rfbport", std::to_string(port()), "-SecurityTypes",
                            "None", "-localhost", "-geometry", geometry, "-depth", "24",
                            "-nolisten", "tcp"});
    }
    ~xvnc_server() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    xvnc_server(const xvnc_server&) = delete;
    xvnc_server& operator=(const xvnc_server&) = delete;

    bool started() const { return pid_ > 0; }
    const std::string& display() const { return display_; }
    int port() const { return 5900 + number_; }

    // A connected socket once the server listens (up to 10 s); -1 otherwise.
    int connect_client() const {
        int connected = -1;
        tarq_test::eventually(
            [&] {
                const int fd = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(static_cast<uint16_t>(port()));
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (fd >= 0 &&
                    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                    connected = fd;
                else if (fd >= 0)
                    close(fd);
                return connected >= 0;
            },
            std::chrono::seconds(10));
        return connected;
    }

  private:
    // The first display from `from` on that no X server holds (its lock file is missing).
    static int free_display(int from) {
        for (int n = from; n < from + 100; ++n)
            if (access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) != 0) return n;
        return from;
    }

    int number_;
    std::string display_;
    pid_t pid_ = -1;
};

} // namespace vask_test
