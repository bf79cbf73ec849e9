/*
 * Checks how the daemon identifies its callers and prepares its runtime folder, using real
 * processes and folders. The process tests start a shell tree, wait until it has run its line, and
 * then hand the shell's pid or a child's pid to the lookup functions. The folder tests point the
 * process-wide installation object at a temporary path and set the default back at the end, so
 * they depend on that order.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "daemon/callers/gui_leader.h"
#include "daemon/callers/proc_readers.h"
#include "daemon/install/installation.h"
#include "daemon/install/runtime_path.h"
#include "daemon_test_util.h"
#include "foundation/process/system_info.h"
#include "foundation/testing/fs_test_util.h"
#include "foundation/text/strings.h"

extern char** environ;

namespace {

using tarq_test::mode_of;

// A shell that runs the given line and waits, leading a process group of its
// own; ready once the line has run, killed with the group. The shell is the test's child and is
// reaped last, so the group's id cannot pass to other processes while it is signalled.
class process_tree {
  public:
    explicit process_tree(const std::string& line) {
        int ready[2];
        // On failure pid_ stays 0 and the destructor does nothing. O_CLOEXEC keeps both pipe ends
        // out of the shell; the dup2 action below gives it descriptor 3, a copy without that flag.
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        // The line runs with descriptor 3 closed, so its background children cannot hold the pipe
        // open after the shell has died. The echo then sends one newline as the ready signal, and
        // wait keeps the shell alive as the parent of those children.
        const std::string script = "{ " + line + "; } >/dev/null 2>&1 3>&-; echo >&3; wait";
        const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group whose id is the child's own pid, which is what lets the
        // destructor signal the whole tree through -pid_.
        posix_spawnattr_setpgroup(&attributes, 0);
        if (::posix_spawn(&pid_, "/bin/sh", &actions, &attributes, const_cast<char**>(argv),
                          environ) != 0)
            pid_ = 0;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        char byte;
        // The parent's write end is already closed here, so the read ends with the newline or, if
        // the shell died early, with end of file instead of blocking.
        if (pid_ > 0) (void)::read(ready[0], &byte, 1);
        ::close(ready[0]);
    }
    ~process_tree() {
        // With pid_ at 0 the kill below would address group 0, the test's own process group.
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // A copy would signal and reap the same group twice, the second time when its id may belong to
    // others.
    process_tree(const process_tree&) = delete;
    process_tree& operator=(const process_tree&) = delete;
    std::string pid() const { return std::to_string(pid_); }

  private:
    pid_t pid_ = 0;
};

// env -i empties the inherited environment, so a process started with this prefix has just these
// values. The trailing blank lets a command be appended directly.
std::string session_env(const char* session, const char* home) {
    return std::string("env -i DISPLAY=:5 XAUTHORITY=/x XDG_RUNTIME_DIR=/r "
                       "DBUS_SESSION_BUS_ADDRESS=unix:path=/b XDG_VTNR=2 XDG_SESSION_ID=") +
           session + " HOME=" + home + " ";
}

// The kernel ends each argument with a NUL, the last one too, so the text ends with a blank:
// "sleep 43 ".
std::string cmdline_of(const std::string& pid) {
    std::string text = tarq_test::slurp("/proc/" + pid + "/cmdline");
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

// The oldest direct children are judged first; without a match the search
// goes below them in the same order.
TEST(daemon_callers, gui_leader_in_a_process_tree) {
    const daemon_impl::run_user user("root");
    const std::string home = user.home();
    // Sleep 41 has the right home but session "other", sleep 42 has session s1 but another home,
    // and sleep 43 matches both, one level further down under its own shell. The pauses keep the
    // start times apart, and the last one lets the inner shell start its child.
    process_tree tree(session_env("other", home.c_str()) + "sleep 41 & sleep 0.2; " +
                      session_env("s1", "/elsewhere") + "sleep 42 & sleep 0.2; " + "sh -c \"" +
                      session_env("s1", home.c_str()) + "sleep 43 & wait\" & sleep 0.3");
    const std::string leader = daemon_impl::find_gui_leader("s1", user, tree.pid());
    ASSERT_FALSE(leader.empty());
    EXPECT_EQ(cmdline_of(leader), "sleep 43 ");
    EXPECT_EQ(daemon_impl::find_gui_leader("s9", user, tree.pid()), "");
    // Text behind the number makes the lookup throw, unlike an unknown session, which gives an
    // empty result.
    EXPECT_THROW(daemon_impl::find_gui_leader("s1", user, "1; true"), tarq::exception);
}

// A session of many processes: one lookup reads /proc once. A ps run (a
// scan of /proc) per process of the tree let one user's large session hold
// up every user's starts.
TEST(daemon_callers, gui_leader_lookup_runs_nothing_per_process) {
    tarq_test::temp_tree tree;
    tree.mkdir("bin");
    const std::string runs = tree.path("ps.runs");
    // This ps notes each run and then hands over to the real one, so a lookup that used it would
    // still work and only the notes would show it.
    const std::string ps =
        tree.write("bin/ps", "#!/bin/sh\necho run >> " + runs + "\nexec /usr/bin/ps \"$@\"\n");
    ::chmod(ps.c_str(), 0755);
    process_tree processes("for i in $(seq 40); do sleep 60 & done; sleep 0.3");
    // Copied into a string before setenv, which may invalidate the pointer from getenv.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (tree.path("bin") + ":" + path).c_str(), 1);
    const std::string found =
        daemon_impl::find_gui_leader("s9", daemon_impl::run_user("root"), processes.pid());
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(found, "");
    // The file comes into being with the first ps run, so its absence means none at all, not just
    // fewer than one per process.
    EXPECT_FALSE(std::filesystem::exists(runs));
}

TEST(daemon_callers, process_readers) {
    if (!daemon_test::have_nobody()) GTEST_SKIP() << "needs root and the user nobody";
    // setpriv replaces itself with sleep, so one pid carries both the variables and the uid of
    // nobody. The shell's own sleep 0.3 has ended when the constructor returns, which leaves this
    // child alone under the tree.
    process_tree tree("A=1 B==2 setpriv --reuid=nobody --regid=nogroup --clear-groups sleep 30 & "
                      "sleep 0.3");
    const std::string child =
        tarq::split_lines(tarq::popen_read("ps --no-headers -o pid --ppid " + tree.pid())).at(0);
    std::string pid = child;
    // ps pads the pid column with blanks on the left.
    tarq::trim(pid);
    EXPECT_EQ(daemon_impl::uid_of_pid(pid), "65534");
    const auto environment = daemon_impl::read_process_environment(pid);
    EXPECT_EQ(environment.at("A"), "1");
    // An entry splits at its first '=', so "B==2" is the name B with the value "=2".
    EXPECT_EQ(environment.at("B"), "=2");
    EXPECT_THROW(daemon_impl::uid_of_pid("../self"), tarq::exception);
    // The number lies above the highest pid Linux can give out, so no process can have it by
    // chance.
    EXPECT_THROW(daemon_impl::read_process_environment("999999999"), tarq::exception);
}

TEST(daemon_callers, cmdline_is_read_whole) {
    // The expected lengths start with 7 for the word "cmdline" itself; the program name is not
    // listed. The quoted empty argument must survive as 0, and 10000 characters go beyond a
    // 4096-byte page.
    const std::string lengths = tarq::popen_read(std::string(DAEMON_PROBE) + " cmdline '' " +
                                                 std::string(10000, 'x') + " y");
    EXPECT_EQ(lengths, "7\n0\n10000\n1");
}

TEST(daemon_callers, runtime_folder_is_0755) {
    tarq_test::temp_tree tree;
    auto& installation = daemon_service::installation::get();
    const std::string folder = tree.path("run");
    installation.set_runtime_folder(folder);
    daemon_impl::prepare_runtime_path();
    EXPECT_EQ(mode_of(folder), 0755u);

    ::chmod(folder.c_str(), 0777);
    // The folder exists this time, so the call has to correct the mode, not just create the folder
    // with it.
    daemon_impl::prepare_runtime_path();
    EXPECT_EQ(mode_of(folder), 0755u);

    // A link in its place is not followed.
    const std::string target = tree.mkdir("target");
    ::chmod(target.c_str(), 0700);
    const std::string link = tree.path("link");
    std::filesystem::create_symlink(target, link);
    installation.set_runtime_folder(link);
    daemon_impl::prepare_runtime_path();
    // Had the link been followed, the target would now be 0755.
    EXPECT_EQ(mode_of(target), 0700u);
    // The installation object outlives the test, while the temporary folder does not.
    installation.set_runtime_folder(daemon_service::installation::default_runtime_folder);
}

TEST(daemon_callers, runtime_folder_of_another_user_becomes_root_owned_0755) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
    tarq_test::temp_tree tree;
    auto& installation = daemon_service::installation::get();
    const std::string folder = tree.mkdir("run");
    ::chmod(folder.c_str(), 0777);
    ASSERT_EQ(::chown(folder.c_str(), daemon_test::nobody_uid, daemon_test::nobody_uid), 0);
    installation.set_runtime_folder(folder);
    // Both the mode and the owner are wrong at this point, and one call must put both right.
    daemon_impl::prepare_runtime_path();
    EXPECT_EQ(mode_of(folder), 0755u);
    struct stat st {};
    ::stat(folder.c_str(), &st);
    EXPECT_EQ(st.st_uid, 0u);
    installation.set_runtime_folder(daemon_service::installation::default_runtime_folder);
}

} // namespace
