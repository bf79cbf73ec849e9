// Running the probe program as a real other user (through setpriv), for what a
// local unprivileged user can and cannot do. The tests run as root; without
// root or setpriv they skip.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tarq_test {

inline constexpr const char* setpriv_path = "/usr/bin/setpriv";
inline constexpr int probe_not_runnable = -1; // not root, or no setpriv
inline constexpr int probe_hung = -2;         // killed after the hang limit
inline constexpr const char* other_user_skip_reason =
    "needs root and setpriv to run as another user";

// True when some process runs with real uid `uid`.
inline bool uid_has_processes(uid_t uid) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return true;
    bool found = false;
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream status(std::string("/proc/") + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("Uid:", 0) == 0) {
                std::istringstream fields(line.substr(4));
                unsigned long real = 0;
                fields >> real;
                found = found || real == uid;
                break;
            }
    }
    ::closedir(proc);
    return found;
}

// A uid without a passwd entry and without processes, so that per-user limits
// (RLIMIT_NPROC) count only the probe's threads. Spread by pid so that parallel
// test runs take different ones.
inline uid_t unused_uid() {
    constexpr uid_t first = 61000, span = 900;
    for (uid_t i = 0; i < span; ++i) {
        const uid_t uid = first + (static_cast<uid_t>(::getpid()) + i) % span;
        if (!::getpwuid(uid) && !uid_has_processes(uid)) return uid;
    }
    return 0;
}

// Runs `probe args...` as (uid, gid) without supplementary groups. Returns the
// exit status, probe_not_runnable, or probe_hung after hang_s seconds (a hang,
// not a speed check). The probe's standard output goes to *out when given.
inline int run_probe_as(uid_t uid, gid_t gid, const std::string& probe,
                        const std::vector<std::string>& args, std::string* out = nullptr,
                        int hang_s = 120) {
    if (::geteuid() != 0 || ::access(setpriv_path, X_OK) != 0 || uid == 0)
        return probe_not_runnable;
    std::vector<std::string> words = {setpriv_path,
                                      "--reuid=" + std::to_string(uid),
                                      "--regid=" + std::to_string(gid),
                                      "--clear-groups",
                                      "--",
                                      probe};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return probe_not_runnable;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, setpriv_path, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    if (spawned != 0) {
        ::close(pipe_ends[0]);
        return probe_not_runnable;
    }
    std::string text;
    auto drain = [&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
    };
    // Drained while it runs, so that a probe with much to say never stalls.
    ::fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK);
    int status = 0;
    bool hung = false;
    for (int waited_ms = 0;; waited_ms += 10) {
        drain();
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        if (waited_ms >= hang_s * 1000) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            hung = true;
            break;
        }
        ::usleep(10000);
    }
    drain();
    ::close(pipe_ends[0]);
    if (out) *out = text;
    if (hung) return probe_hung;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace tarq_test
