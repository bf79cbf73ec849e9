/*
 * Checks a lock file from three sides: what the lock object reports, what the kernel lists in
 * /proc/locks, and what is left on disk. The kernel's view comes from proc_lock_holders, so a test
 * can tell a real POSIX lock from an object that merely says it is locked. Contenders come from
 * the same process and from a Python child that locks through fcntl; other tests offer paths that
 * must be refused. Cases that need Python, root or setpriv skip themselves when these are absent.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/fs/lock_file.h"
#include "foundation/fs/path.h"
#include "foundation/process/child_process.h"
#include "foundation/testing/fs_test_util.h"
#include "foundation/testing/python_oracle.h"

namespace {

std::string pid_text(pid_t pid) {
    return std::to_string(pid);
}

// The pids of the POSIX locks that /proc/locks lists on the file's inode.
std::vector<std::string> proc_lock_holders(const std::string& path) {
    struct stat st {};
    // A path that cannot be examined gives the same empty list as a file nobody has locked, so an
    // empty result alone does not prove that the file exists.
    if (::stat(path.c_str(), &st) != 0) return {};
    // "major:minor:inode", the device numbers in hex: another file system's
    // file of the same inode number is another file.
    char file[64];
    // The comparison is on text, so the padding must match the kernel's: major 8, minor 1, inode
    // 1234 becomes "08:01:1234".
    std::snprintf(file, sizeof file, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::vector<std::string> pids;
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string id, kind, advisory, mode, pid, device;
        // A held lock reads like "1: POSIX ADVISORY WRITE 812 08:01:1234 0 EOF". A blocked waiter
        // has "->" as its second field, so its kind does not match and it is not taken for a
        // holder.
        fields >> id >> kind >> advisory >> mode >> pid >> device;
        if (kind == "POSIX" && mode == "WRITE" && device == file) pids.push_back(pid);
    }
    return pids;
}

// POSIX locks never conflict within one process, so the kernel alone would grant `second` the lock
// too. Its refusal has to come from bookkeeping inside the process.
TEST(LockFile, OneHolderPerPathInTheProcess) {
    tarq_test::temp_tree tree;
    const std::string path = tree.path("agent.lock");
    {
        tarq::lock_file first(path);
        ASSERT_TRUE(first.is_locked());
        EXPECT_EQ(first.owner_pid(), pid_text(::getpid()));
        EXPECT_EQ(proc_lock_holders(path), std::vector<std::string>{pid_text(::getpid())});
        // The mask can only be read by setting it, hence the set and restore. With a mask of 022
        // the expected mode is still 0600.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        EXPECT_EQ(tarq_test::mode_of(path), 0600u & ~mask);

        tarq::lock_file second(path);
        EXPECT_FALSE(second.is_locked());
        EXPECT_EQ(second.owner_pid(), pid_text(::getpid()));
    }
    // The path is gone once both objects have ended, so `again` has to create the file anew.
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    tarq::lock_file again(path);
    EXPECT_TRUE(again.is_locked());
}

TEST(LockFile, AnotherProcessContends) {
#ifndef TARQ_PYTHON3
    GTEST_SKIP() << "no Python";
#else
    tarq_test::temp_tree tree;
    const std::string path = tree.path("agent.lock");
    // The script prints only after lockf has succeeded, so its line proves that the lock is held.
    // It then blocks on standard input and keeps the lock until that is closed.
    const std::string holder = R"(
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o644)
os.write(fd, b'held by python')
fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
print('locked', os.getpid(), flush=True)
sys.stdin.read()
)";
    {
        tarq::child_process python(TARQ_PYTHON3, {"-c", holder, path});
        std::string out;
        // One read may bring only part of the line, so reading goes on until the newline arrives
        // or the read reports failure.
        while (out.find('\n') == std::string::npos &&
               python.read(&tarq::child_process::append_to_string, &out, 30)) {
        }
        std::istringstream fields(out);
        std::string word, python_pid;
        fields >> word >> python_pid;
        ASSERT_EQ(word, "locked");

        tarq::lock_file contender(path);
        EXPECT_FALSE(contender.is_locked());
        // The file holds "held by python" and no number, so the pid cannot have been read from its
        // content.
        EXPECT_EQ(contender.owner_pid(), python_pid);
        EXPECT_EQ(proc_lock_holders(path), std::vector<std::string>{python_pid});
        // The other holder's file is left as it was.
        EXPECT_EQ(tarq_test::slurp(path), "held by python");
        // End of input lets the script finish, and its exit drops the lock. The exit must be
        // awaited before `after` tries; the file itself is still there then, so a leftover file
        // must not prevent locking.
        python.close_stdin();
        EXPECT_TRUE(python.wait_exit(30));
    }
    tarq::lock_file after(path);
    ASSERT_TRUE(after.is_locked());

    // Held here, Python's lockf cannot take it.
    const auto seen = tarq_test::run_python(R"(
import errno, fcntl, os, sys
fd = os.open(sys.stdin.readline().strip(), os.O_RDWR)
try:
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    print('taken')
except OSError as e:
    print('busy' if e.errno in (errno.EAGAIN, errno.EACCES) else 'error')
)",
                                            {path});
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, std::vector<std::string>{"busy"});
#endif
}

TEST(LockFile, PlantedLinksAreNotFollowed) {
    tarq_test::temp_tree tree;
    const std::string target = tree.write("precious", "keep me");
    const std::string missing = tree.path("would-be-created");
    for (const std::string& points_to : {target, missing}) {
        // Both rounds use the same link name, so the link of the round before has to go first, or
        // symlink would fail with EEXIST.
        const std::string path = tree.path("link.lock");
        ::unlink(path.c_str());
        ASSERT_EQ(::symlink(points_to.c_str(), path.c_str()), 0);
        tarq::lock_file lock(path);
        EXPECT_FALSE(lock.is_locked()) << points_to;
        EXPECT_EQ(lock.owner_pid(), "") << points_to;
    }
    EXPECT_EQ(tarq_test::slurp(target), "keep me");
    // Opening a dangling link with O_CREAT would create its target, so the target's absence shows
    // that the link was not followed.
    EXPECT_NE(::access(missing.c_str(), F_OK), 0);
    EXPECT_TRUE(proc_lock_holders(target).empty());
}

// Runs a shell command as the user "nobody" through setpriv; its exit code,
// or -1 without root or setpriv.
int shell_as_nobody(const std::string& command) {
    if (::geteuid() != 0 || std::system("command -v setpriv >/dev/null 2>&1") != 0) return -1;
    // std::system already runs a shell, so the command is quoted once to reach the inner sh as a
    // single argument.
    const int status = std::system(("setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c " +
                                    tarq::shell_quote(command))
                                       .c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LockFile, FileOfAnotherUserIsRefused) {
    // In a folder where both may write, the other user could unlink the file
    // we lock and create a new one for a second holder.
    tarq_test::temp_tree tree;
    ::chmod(tree.root().c_str(), 0755);
    // The mode is set by chmod after creation because a umask would clip the one given to mkdir.
    // The 0755 on the root lets the other user pass through to this folder.
    const std::string shared = tree.mkdir("shared");
    ::chmod(shared.c_str(), 0777);
    const std::string path = shared + "/agent.lock";
    // With umask 0 the file is writable by everyone, so the refusal below cannot be put down to
    // its permission bits.
    if (shell_as_nobody("umask 0 && : > " + tarq::shell_quote(path)) != 0)
        GTEST_SKIP() << "needs root and setpriv to run as the user nobody";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_NE(st.st_uid, ::geteuid());

    tarq::lock_file lock(path);
    EXPECT_FALSE(lock.is_locked());
    EXPECT_TRUE(proc_lock_holders(path).empty());
    EXPECT_EQ(tarq_test::slurp(path), "") << "the other user's file is left alone";
}

// The empty owner tells a path that cannot be locked from one that is contended, where owner_pid
// names the holder.
TEST(LockFile, UnusablePathIsNotLocked) {
    tarq_test::temp_tree tree;
    for (const std::string& path : {tree.path("no-such-folder/x.lock"), tree.mkdir("a-folder")}) {
        tarq::lock_file lock(path);
        EXPECT_FALSE(lock.is_locked()) << path;
        EXPECT_EQ(lock.owner_pid(), "") << path;
    }
}

} // namespace
