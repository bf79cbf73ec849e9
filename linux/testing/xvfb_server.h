// A private Xvfb for tests and benchmarks: it picks a free display number
// itself (-displayfd) and is ended (SIGTERM) with the object. DISPLAY is set
// to it while a display_env lives, since the X clients under test open the
// default display.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace vask_linux_test {

class xvfb_server {
  public:
    // Screen 0 of the given geometry, or the arguments as given (for several
    // screens or +xinerama).
    explicit xvfb_server(const std::string& geometry = "1280x800x24")
        : xvfb_server(std::vector<std::string>{"-screen", "0", geometry}) {}
    explicit xvfb_server(const std::vector<std::string>& args) { start(args); }
    ~xvfb_server() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    xvfb_server(const xvfb_server&) = delete;
    xvfb_server& operator=(const xvfb_server&) = delete;

    bool started() const { return !display_.empty(); }
    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }

    // Runs a program against this display with its output dropped; true when it exits with 0.
    bool run(std::vector<std::string> args) const {
        return run_with_display(display_, std::move(args), nullptr);
    }
    // Same, and answers what the program wrote on its standard output.
    std::optional<std::string> output(std::vector<std::string> args) const {
        std::string out;
        if (!run_with_display(display_, std::move(args), &out)) return std::nullopt;
        return out;
    }

  private:
    void start(const std::vector<std::string>& extra) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset"};
        args.insert(args.end(), extra.begin(), extra.end());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(ready[1]);
        // The server writes its display number once it accepts connections.
        std::string number;
        pollfd p{ready[0], POLLIN, 0};
        while (pid_ > 0 && poll(&p, 1, 20000) == 1) {
            char c = 0;
            if (read(ready[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        close(ready[0]);
        if (!number.empty()) display_ = ":" + number;
    }

    static bool run_with_display(const std::string& display, std::vector<std::string> args,
                                 std::string* out) {
        int pipe_fds[2] = {-1, -1};
        if (out && pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (out)
            posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        else
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> env_text{"DISPLAY=" + display};
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("DISPLAY=", 0) != 0) env_text.emplace_back(*e);
        std::vector<char*> envp, argv;
        for (std::string& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        const bool spawned =
            posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
        if (out) {
            close(pipe_fds[1]);
            char buffer[4096];
            for (ssize_t n; spawned && (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
                out->append(buffer, static_cast<std::size_t>(n));
            close(pipe_fds[0]);
        }
        int status = 0;
        return spawned && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }

    pid_t pid_ = -1;
    std::string display_;
};

// Points DISPLAY at a display while it lives.
class display_env {
  public:
    explicit display_env(const std::string& display) {
        if (const char* old = getenv("DISPLAY")) old_ = old;
        setenv("DISPLAY", display.c_str(), 1);
    }
    ~display_env() {
        if (old_)
            setenv("DISPLAY", old_->c_str(), 1);
        else
            unsetenv("DISPLAY");
    }
    display_env(const display_env&) = delete;
    display_env& operator=(const display_env&) = delete;

  private:
    std::optional<std::string> old_;
};

} // namespace vask_linux_test
