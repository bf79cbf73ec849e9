// Starting a program: everything the child needs is prepared in the parent,
// so that between fork and exec the child runs only system calls (it must not
// allocate, lock or call back: another thread may hold any lock at fork time).
// Internal to the foundation and the daemon's process runner.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <set>
#include <string>
#include <vector>

namespace tarq::spawn {

struct plan {
    // The program as exec finds it: a name without '/' searched on PATH now.
    std::string path;
    std::vector<std::string> arg_texts;
    std::vector<char*> argv;
    std::vector<std::string> env_texts;
    std::vector<char*> envp;
    std::string working_dir; // empty: stay in the parent's folder

    // Descriptors to become 0, 1 and 2 (-1: keep what is inherited there).
    int std_sources[3] = {-1, -1, -1};
    // Kept open besides 0 to 2; sorted, above 2.
    std::vector<int> keep;
    // The child's signal mask (empty); its dispositions all become the default.
    sigset_t child_mask{};
    int death_signal = 0;
    pid_t parent = 0;
    // A process group of its own, led by the child, so that what it forks can
    // be ended with it.
    bool own_group = false;
    // A new session, left by an intermediate process, so that nobody reaps
    // it as a child of ours.
    bool detach = false;
    // Given (and listed in keep): a failed exec writes its errno there before
    // the child dies; the descriptor stays close-on-exec, so that a started
    // program does not hold it.
    int exec_error_fd = -1;
};

// Fills path (argv0 searched on PATH when it holds no '/'), argv and envp
// from the current environment.
void prepare(plan& p, const std::string& argv0, const std::vector<std::string>& args);
void set_keep(plan& p, const std::set<int>* keep_fds);

// fork and, in the child, the plan's steps and exec; a child that cannot exec
// kills itself with SIGKILL. The parent gets the pid, or -1 with errno.
pid_t start(const plan& p);

// The exit status as callers see it: the exit code, or minus the signal.
int exit_status(int wait_status);

} // namespace tarq::spawn
