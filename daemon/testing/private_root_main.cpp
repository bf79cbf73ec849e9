// The tests that install services, write logind's files or run the daemon as
// root do it inside a mount namespace of their own: /etc is an overlay whose
// changes vanish with the test, and /opt, /tmp, /run (logind's files, the
// root services' sockets) and the D-Bus service folder are empty memory file
// systems. Nothing reaches the machine. The source and build trees stay where
// they are, wherever that is: a tree under a replaced folder is bound back in.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/testing/private_root.h"
#include "foundation/abi/runtime.h"

namespace daemon_test {

namespace {

constexpr const char* replaced_folders[] = {"/tmp", "/opt", "/run", "/usr/share/dbus-1/services"};

std::string& skip_reason() {
    static std::string reason;
    return reason;
}

// Through syscall(): this C library's <sys/pidfd.h> declares them without C linkage.
int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

void signal_pidfd(int fd, int signal) {
    ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0);
}

bool mount_tmpfs(const char* path) {
    ::mkdir(path, 0755);
    return ::mount("tmpfs", path, "tmpfs", 0, "mode=0755") == 0;
}

bool lies_in(const std::string& path, const std::string& folder) {
    return path == folder || path.rfind(folder + "/", 0) == 0;
}

// A tree the tests run from that a replaced folder would hide, held open so
// that it can be bound back after the folder is replaced.
struct kept_tree {
    std::string path;
    int fd = -1;
};

// The source and build trees, and the folder the test runs in, each once.
std::vector<std::string> trees_in_use() {
    std::vector<std::string> trees;
    std::error_code ec;
    for (const std::string& given : {std::string(TEST_SOURCE_DIR), std::string(TEST_BINARY_DIR),
                                     std::filesystem::current_path(ec).string()}) {
        const std::string tree = std::filesystem::weakly_canonical(given, ec).string();
        if (tree.empty()) continue;
        bool covered = false;
        for (std::string& other : trees) {
            if (lies_in(tree, other))
                covered = true;
            else if (lies_in(other, tree))
                other = tree;
        }
        if (!covered) trees.push_back(tree);
    }
    return trees;
}

std::string open_hidden_trees(std::vector<kept_tree>& kept) {
    for (const std::string& tree : trees_in_use())
        for (const char* folder : replaced_folders) {
            if (!lies_in(tree, folder)) continue;
            if (tree == folder)
                return "the source or build tree is " + tree + " itself, which these tests replace";
            const int fd = ::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) return "cannot open " + tree + " to keep it in the private root";
            kept.push_back({tree, fd});
        }
    return {};
}

std::string bind_back(const std::vector<kept_tree>& kept) {
    for (const kept_tree& tree : kept) {
        std::error_code ec;
        std::filesystem::create_directories(tree.path, ec);
        const std::string source = "/proc/self/fd/" + std::to_string(tree.fd);
        const int bound =
            ::mount(source.c_str(), tree.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
        ::close(tree.fd);
        if (bound != 0) return "cannot bind " + tree.path + " back into the private root";
    }
    return {};
}

std::string enter_private_root() {
    if (::geteuid() != 0) return "needs root for a private mount namespace";
    if (::unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS) refused";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "cannot make the mounts private";
    std::vector<kept_tree> kept;
    if (std::string failure = open_hidden_trees(kept); !failure.empty()) return failure;
    // The overlay's changes live in the private /tmp and vanish with it.
    if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return "cannot mount /tmp";
    const std::string base = "/tmp/.etc-overlay";
    ::mkdir(base.c_str(), 0700);
    ::mkdir((base + "/up").c_str(), 0755);
    ::mkdir((base + "/work").c_str(), 0755);
    const std::string options = "lowerdir=/etc,upperdir=" + base + "/up,workdir=" + base + "/work";
    if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0)
        return "cannot lay an overlay over /etc";
    if (!mount_tmpfs("/opt") || !mount_tmpfs("/run") || !mount_tmpfs("/usr/share/dbus-1/services"))
        return "cannot mount the memory file systems";
    for (const char* folder :
         {"/run/systemd", "/run/systemd/seats", "/run/systemd/sessions", "/run/systemd/users"})
        ::mkdir(folder, 0755);
    return bind_back(kept);
}

// The children of this process as pidfds. A pidfd opened for a pid that then
// proves to be a child of ours names that child: an unreaped child keeps its
// pid, so the pid cannot have passed to another process in between.
std::vector<int> child_pidfds() {
    std::vector<int> fds;
    const std::string self = std::to_string(::getpid());
    DIR* proc = ::opendir("/proc");
    if (!proc) return fds;
    auto parent_of = [](const std::string& pid) {
        // Plain reads: a process that exits meanwhile fails the read, which a
        // filebuf would turn into an exception.
        std::string stat;
        const int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return stat;
        char chunk[512];
        ssize_t n;
        while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
            stat.append(chunk, static_cast<std::size_t>(n));
        ::close(fd);
        const auto end = stat.rfind(')'); // the name may hold spaces and parentheses
        if (end == std::string::npos) return std::string();
        std::istringstream fields(stat.substr(end + 1));
        std::string state, ppid;
        fields >> state >> ppid;
        return ppid;
    };
    while (const dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (parent_of(pid) != self) continue;
        const int fd = open_pidfd(std::stoi(pid));
        if (fd < 0) continue;
        if (parent_of(pid) == self)
            fds.push_back(fd);
        else
            ::close(fd);
    }
    ::closedir(proc);
    return fds;
}

} // namespace

bool in_private_root() {
    return skip_reason().empty();
}

const std::string& private_root_skip_reason() {
    return skip_reason();
}

void end_own_children() {
    // Ending a bus daemon orphans what it started, which then comes to us: rounds until none is
    // left.
    for (int round = 0; round < 20; ++round) {
        const std::vector<int> children = child_pidfds();
        if (children.empty()) return;
        for (const int fd : children) {
            signal_pidfd(fd, SIGTERM);
            pollfd ended{fd, POLLIN, 0};
            if (::poll(&ended, 1, 5000) != 1) signal_pidfd(fd, SIGKILL);
            siginfo_t info{};
            ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED);
            ::close(fd);
        }
    }
}

} // namespace daemon_test

int main(int argc, char** argv) {
    // Before any thread: a namespace is entered by the calling thread only.
    daemon_test::skip_reason() = daemon_test::enter_private_root();
    // What the tests' scripts start in the background stays a child of this
    // process, so that it can be ended without signalling a pid read from text.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    testing::InitGoogleTest(&argc, argv);
    if (!tarq::startup(nullptr)) return 1;
    const int result = RUN_ALL_TESTS();
    daemon_test::end_own_children();
    return result;
}
