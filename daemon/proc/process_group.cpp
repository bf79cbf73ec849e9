#include "daemon/proc/process_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace daemon_impl {

namespace {

// The group of a process from its stat line: the fifth field, after the
// parenthesised name, which may itself hold blanks and parentheses.
bool group_of(int proc_dir, const char* pid, pid_t& group) {
    const std::string path = std::string(pid) + "/stat";
    const int fd = ::openat(proc_dir, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char line[512];
    const ssize_t got = ::read(fd, line, sizeof line - 1);
    ::close(fd);
    if (got <= 0) return false;
    line[got] = '\0';
    const char* name_end = std::strrchr(line, ')');
    int parent = 0, pgrp = 0;
    char state = 0;
    if (!name_end || std::sscanf(name_end + 1, " %c %d %d", &state, &parent, &pgrp) != 3)
        return false;
    group = pgrp;
    return true;
}

} // namespace

int end_process_group(pid_t group, uid_t uid) {
    if (group <= 1) return 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    int signalled = 0;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 1 || *end != '\0') continue;
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
        if (pidfd < 0) continue;
        struct stat st;
        pid_t pgrp = 0;
        // Read after the pidfd: they describe the process it holds, or fail.
        if (::fstatat(::dirfd(proc), entry->d_name, &st, 0) == 0 && st.st_uid == uid &&
            group_of(::dirfd(proc), entry->d_name, pgrp) && pgrp == group &&
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0)
            ++signalled;
        ::close(pidfd);
    }
    ::closedir(proc);
    return signalled;
}

} // namespace daemon_impl
