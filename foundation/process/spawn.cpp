#include "foundation/process/spawn_internal.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>

#include "foundation/text/strings.h"

extern char** environ;

namespace tarq::spawn {

namespace {

// The search list exec uses when PATH is unset.
constexpr const char* default_search_path = "/bin:/usr/bin";

bool is_executable_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::string search_path(const std::string& program) {
    if (program.empty() || program.find('/') != std::string::npos) return program;
    const char* env = std::getenv("PATH");
    for (std::string_view folder : split_keep_empty(env ? env : default_search_path, ':')) {
        std::string candidate = folder.empty() ? std::string(".") : std::string(folder);
        candidate += '/';
        candidate += program;
        if (is_executable_file(candidate)) return candidate;
    }
    return program; // exec fails with ENOENT and the child dies as for any exec failure
}

[[noreturn]] void die() {
    ::kill(::getpid(), SIGKILL);
    ::_exit(127);
}

// Every descriptor in [low, high] goes; no allocation, no listing of /proc.
void close_span(unsigned low, unsigned high) {
    if (low > high) return;
    if (::close_range(low, high, 0) == 0) return;
    // Kernels before 5.9: the loop close_range spares us, up to the table size.
    const long table = ::sysconf(_SC_OPEN_MAX);
    const unsigned last = table > 0 && static_cast<unsigned long>(table - 1) < high
                              ? static_cast<unsigned>(table - 1)
                              : high;
    for (unsigned fd = low; fd <= last; ++fd)
        ::close(static_cast<int>(fd));
}

// The kept descriptors lose close-on-exec, which every descriptor this
// library opens carries; exec would close them otherwise.
void close_all_but(const std::vector<int>& keep) {
    unsigned low = 3;
    for (int fd : keep) {
        const auto k = static_cast<unsigned>(fd);
        if (k > low) close_span(low, k - 1);
        low = k + 1;
        ::fcntl(fd, F_SETFD, 0);
    }
    close_span(low, UINT_MAX);
}

// What exec does not reset: ignored signals (the library ignores SIGPIPE) and
// the signal mask. Dispositions go first: every signal is still blocked from
// before the fork, so no handler of the parent runs in the child.
void reset_signals(const sigset_t& mask) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
}

// Puts each source on its standard descriptor. A source that is itself one of
// 0 to 2 is first moved above them, so that no dup2 overwrites a later source.
void move_standard(const int (&sources)[3]) {
    int moved[3];
    for (int i = 0; i < 3; ++i) {
        moved[i] = sources[i];
        if (moved[i] >= 0 && moved[i] < 3 && moved[i] != i)
            moved[i] = ::fcntl(moved[i], F_DUPFD, 3);
        if (sources[i] >= 0 && moved[i] < 0) die();
    }
    for (int i = 0; i < 3; ++i) {
        if (moved[i] < 0) continue;
        if (moved[i] == i) {
            // Already in place; only the close-on-exec mark must go.
            if (::fcntl(i, F_SETFD, 0) != 0) die();
        } else if (::dup2(moved[i], i) != i) {
            die();
        }
    }
}

[[noreturn]] void run_child(const plan& p) {
    reset_signals(p.child_mask);
    move_standard(p.std_sources);
    close_all_but(p.keep);
    if (p.exec_error_fd >= 0 && ::fcntl(p.exec_error_fd, F_SETFD, FD_CLOEXEC) != 0) die();
    if (!p.working_dir.empty() && ::chdir(p.working_dir.c_str()) != 0) die();
    if (p.death_signal != 0) {
        ::prctl(PR_SET_PDEATHSIG, p.death_signal);
        // The parent may have ended before the request took effect.
        if (::getppid() != p.parent) ::kill(::getpid(), p.death_signal);
    }
    if (p.own_group && ::setpgid(0, 0) != 0) die();
    if (p.detach) {
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild != 0) die(); // the intermediate ends at once, also when fork failed
    }
    ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
    if (p.exec_error_fd >= 0) {
        const int error = errno;
        (void)!::write(p.exec_error_fd, &error, sizeof error);
    }
    die();
}

} // namespace

void prepare(plan& p, const std::string& argv0, const std::vector<std::string>& args) {
    p.path = search_path(argv0);
    p.arg_texts.clear();
    p.arg_texts.push_back(argv0);
    p.arg_texts.insert(p.arg_texts.end(), args.begin(), args.end());
    p.argv.clear();
    for (std::string& a : p.arg_texts)
        p.argv.push_back(a.data());
    p.argv.push_back(nullptr);
    // A copy: another thread's setenv may move the environment at any time.
    p.env_texts.clear();
    for (char** e = environ; e && *e; ++e)
        p.env_texts.emplace_back(*e);
    p.envp.clear();
    for (std::string& e : p.env_texts)
        p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
    p.parent = ::getpid();
    sigemptyset(&p.child_mask);
}

void set_keep(plan& p, const std::set<int>* keep_fds) {
    p.keep.clear();
    if (keep_fds)
        for (int fd : *keep_fds)
            if (fd > 2) p.keep.push_back(fd);
}

pid_t start(const plan& p) {
    // Blocked across the fork, so that a signal reaching the child before it
    // reset its dispositions waits for exec instead of running our handler.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = ::fork();
    if (pid == 0) run_child(p);
    const int fork_error = errno;
    // Also from here, so that the group exists when start returns; the child
    // may have made it, or be past exec, already.
    if (pid > 0 && p.own_group) ::setpgid(pid, pid);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = fork_error;
    return pid;
}

int exit_status(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return -WTERMSIG(wait_status);
    return -1;
}

} // namespace tarq::spawn
