/*
 * Runs small programs such as sh, cat, ls and sleep and checks how their output, exit status,
 * descriptors, signals and folders come out. tarq::system covers the run-and-wait and the detached
 * case. A child_process is started by its constructor or by init_ with options, then usually read
 * to the end of its output and asked for its status with wait_exit. Children often report on
 * themselves through /proc or a file in a temp_tree. Library failures arrive as exceptions, which
 * failure_of turns into text to compare. The last test checks wait_for_event on a bare pipe.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/base/exception.h"
#include "foundation/fs/file_system.h"
#include "foundation/process/child_process.h"
#include "foundation/process/process.h"
#include "foundation/testing/eventually.h"
#include "foundation/testing/fs_test_util.h"

namespace {

using tarq::child_process;
using tarq_test::failure_of;
using tarq_test::slurp;
using tarq_test::temp_tree;

// Waits (without a time bound on success) for a file that another process writes.
bool wait_for_file(const std::string& path) {
    return tarq_test::eventually([&] { return tarq::file_exists(path); }, std::chrono::seconds(10));
}

// Splits on white space into a set, so the order in which ls prints does not matter: "1\n0\n2\n"
// gives {"0", "1", "2"}.
std::set<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::set<std::string> out;
    for (std::string w; in >> w;)
        out.insert(w);
    return out;
}

// A descriptor without close-on-exec at a number nothing else uses.
class leaked_fd {
  public:
    // dup2 does not copy the close-on-exec flag, so the copy at 100 would stay open in a started
    // program unless the library closes it. The first descriptor is closed again, which leaves
    // just the one leak.
    leaked_fd() {
        const int fd = ::open("/dev/null", O_RDONLY);
        ::dup2(fd, number);
        ::close(fd);
    }
    ~leaked_fd() { ::close(number); }
    // dup2 silently replaces whatever is open at this number, so it must stay free in the test
    // process.
    static constexpr int number = 100;
};

TEST(System, ExitStatus) {
    // An exit code comes back as it is and a fatal signal as its negative number, so SIGTERM, 15,
    // gives -15. A program that cannot be started gives -9, which is also the status of a child
    // ended by SIGKILL; the number alone does not tell the two apart.
    struct {
        std::string program;
        std::vector<std::string> args;
        int status;
    } rows[] = {
        {"sh", {"-c", "exit 3"}, 3},
        {"sh", {"-c", "kill -TERM $$"}, -15},
        {"/bin/true", {}, 0},
        {"no-such-program-here", {}, -9},
    };
    for (const auto& r : rows)
        EXPECT_EQ(tarq::system(r.program, r.args, 10), r.status) << r.program;
}

// The shell writes its own pid and then turns into sleep through exec, which keeps the pid. The
// number in the file is therefore that of the very process the time limit has to end.
TEST(System, TimeoutKillsAndReaps) {
    temp_tree tree;
    const std::string pid_file = tree.path("pid");
    EXPECT_EQ(failure_of([&] {
                  tarq::system("sh", {"-c", "echo $$ > " + pid_file + "; exec sleep 60"}, 0);
              }),
              ":Error in 'system'");
    const pid_t pid = std::stoi(slurp(pid_file));
    // Signal 0 delivers nothing and just asks whether the pid exists. A killed child that nobody
    // waited for is still there as a zombie and would give 0, so ESRCH shows that it was reaped as
    // well.
    EXPECT_EQ(::kill(pid, 0), -1) << "killed and reaped";
    EXPECT_EQ(errno, ESRCH);
}

TEST(System, DetachedRunsInItsOwnSession) {
    temp_tree tree;
    const std::string out = tree.path("stat");
    // Fields 4 and 6 of the stat line: parent and session.
    const std::string script =
        "cut -d' ' -f4,6 /proc/$$/stat > " + out + ".tmp; mv " + out + ".tmp " + out;
    // A timeout of -1 detaches the child, so the return does not mean that the script has finished
    // and the file must be awaited. The script renames a complete .tmp file into place; once the
    // name exists, both fields are in it.
    EXPECT_EQ(tarq::system("sh", {"-c", script}, -1), 0);
    ASSERT_TRUE(wait_for_file(out));
    std::istringstream in(slurp(out));
    pid_t parent = 0, session = 0;
    in >> parent >> session;
    EXPECT_NE(parent, ::getpid());
    EXPECT_NE(session, ::getsid(0));
    // Session stays 0 when the file cannot be parsed. The two inequalities above would pass on an
    // empty file, this check does not.
    EXPECT_GT(session, 0);
}

TEST(System, ChildHasOnlyStandardDescriptors) {
    temp_tree tree;
    leaked_fd leak;
    const std::string out = tree.path("fds");
    // The redirection makes the file descriptor 1 of ls, so it adds no number of its own. The
    // leaked 100 must not show up.
    ASSERT_EQ(tarq::system("sh", {"-c", "ls /proc/self/fd > " + out}, 10), 0);
    // 3 is the folder that ls itself reads.
    EXPECT_EQ(words(slurp(out)), (std::set<std::string>{"0", "1", "2", "3"}));
}

// Calls read until it reports the end of the output; the callback appends what each call brings.
// The timeout applies to a single read, not to the whole loop. A read that times out throws, and
// the text gathered so far is lost with it.
std::string read_all(child_process& child, int timeout_s = 10) {
    std::string out;
    while (child.read(&child_process::append_to_string, &out, timeout_s)) {
    }
    return out;
}

TEST(ChildProcess, OutputThenExitCode) {
    child_process child("sh", {"-c", "printf hello; exit 4"});
    EXPECT_GT(child.pid(), 0);
    EXPECT_EQ(read_all(child), "hello");
    int64_t status = 0;
    EXPECT_TRUE(child.wait_exit(10, &status));
    EXPECT_EQ(status, 4);
    EXPECT_TRUE(child.done());
    // Once the status is collected, the system may give the pid to another process, so the object
    // stops reporting it.
    EXPECT_EQ(child.pid(), -1);
}

TEST(ChildProcess, StandardInputReachesTheChild) {
    child_process child("cat", {});
    ASSERT_EQ(::write(child.stdin_fd(), "ping", 4), 4);
    // cat ends when its input ends. With this end of the pipe still open, read_all would get
    // "ping" and then run into its timeout.
    child.close_stdin();
    EXPECT_EQ(read_all(child), "ping");
    int64_t status = -1;
    EXPECT_TRUE(child.wait_exit(10, &status));
    EXPECT_EQ(status, 0);
}

TEST(ChildProcess, SilentChildIsKilledByTimedRead) {
    child_process child("sleep", {"60"});
    // After one second of silence read throws, and by then the child has been killed and reaped:
    // pid() is -1, and wait_exit has its -9 at hand even with a timeout of 0.
    EXPECT_EQ(failure_of([&] { read_all(child, 1); }), ":Error in 'read'");
    EXPECT_EQ(child.pid(), -1);
    int64_t status = 0;
    EXPECT_TRUE(child.wait_exit(0, &status));
    EXPECT_EQ(status, -9);
}

TEST(ChildProcess, DescriptorsClosedExceptTheKeptOnes) {
    leaked_fd leak;
    {
        child_process child("ls", {"/proc/self/fd"});
        EXPECT_EQ(words(read_all(child)), (std::set<std::string>{"0", "1", "2", "3"}));
    }
    // The options hold a pointer to this set, so it has to live at least until init_ has used it.
    const std::set<int> keep{leaked_fd::number};
    child_process::options opts;
    opts.keep_fds = &keep;
    child_process child;
    child.init_("ls", {"/proc/self/fd"}, opts);
    EXPECT_EQ(words(read_all(child)), (std::set<std::string>{"0", "1", "2", "3", "100"}));
}

// The masks of one "SigBlk:" or "SigIgn:" line of /proc/<pid>/status.
std::string status_line(const std::string& status, const std::string& field) {
    // Finds the first line that starts with the field and returns the rest. Callers pass the colon
    // and the tab too, so what remains is the bare mask. The text for an absent line can never
    // equal a mask, so it fails the comparison.
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return line.substr(field.size());
    return "(missing)";
}

// Restores this thread's signal mask and SIGPIPE's disposition.
class saved_signals {
  public:
    // With a null pointer for the new value, both calls just report the current state.
    saved_signals() {
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
        ::sigaction(SIGPIPE, nullptr, &pipe_);
    }
    ~saved_signals() {
        ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
        ::sigaction(SIGPIPE, &pipe_, nullptr);
    }
    saved_signals(const saved_signals&) = delete;
    saved_signals& operator=(const saved_signals&) = delete;

  private:
    sigset_t mask_;
    struct sigaction pipe_;
};

TEST(ChildProcess, StartsWithDefaultSignalsAndItsKeptDescriptors) {
    // As the library runs: SIGPIPE ignored, some signals blocked, every
    // descriptor close-on-exec.
    saved_signals saved;
    ::signal(SIGPIPE, SIG_IGN);
    // A blocked mask and an ignored signal both survive fork and exec. Unless the library resets
    // them in the child, the started program would have SIGTERM blocked and SIGPIPE ignored
    // without knowing it.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    // A number well above what ls opens itself.
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Takes the lowest free number from 101 up, with close-on-exec set. ls can see it only if the
    // library clears that flag in the child for the descriptors it is told to keep.
    const int kept = ::fcntl(null_fd, F_DUPFD_CLOEXEC, leaked_fd::number + 1);
    ::close(null_fd);
    ASSERT_GT(kept, leaked_fd::number);

    const std::set<int> keep{kept};
    child_process::options opts;
    opts.keep_fds = &keep;
    child_process lister;
    lister.init_("ls", {"/proc/self/fd"}, opts);
    EXPECT_EQ(words(read_all(lister)).count(std::to_string(kept)), 1u);
    ::close(kept);

    // Both ways to start a program must give the same clean signal state: pass 0 uses
    // child_process, pass 1 tarq::system. A failure prints the pass number.
    for (int via_system = 0; via_system < 2; ++via_system) {
        std::string status;
        if (via_system) {
            temp_tree tree;
            const std::string out = tree.path("status");
            ASSERT_EQ(tarq::system("sh", {"-c", "exec cat /proc/self/status > " + out}, 10), 0);
            status = slurp(out);
        } else {
            child_process cat("cat", {"/proc/self/status"});
            status = read_all(cat);
        }
        // The mask is printed as 16 hex digits with one bit per signal, so all zeros means that
        // none is blocked or ignored.
        EXPECT_EQ(status_line(status, "SigBlk:\t"), "0000000000000000") << via_system;
        EXPECT_EQ(status_line(status, "SigIgn:\t"), "0000000000000000") << via_system;
    }
}

TEST(ChildProcess, ExecFailureAndSignals) {
    // The constructor does not throw when the program cannot be run; the failure shows up later as
    // status -9 from wait_exit.
    child_process missing("/nonexistent/program", {});
    int64_t status = 0;
    EXPECT_TRUE(missing.wait_exit(10, &status));
    EXPECT_EQ(status, -9);

    child_process sleeper("sleep", {"60"});
    EXPECT_FALSE(sleeper.done());
    ::kill(sleeper.pid(), SIGTERM);
    EXPECT_TRUE(sleeper.wait_exit(10, &status));
    EXPECT_EQ(status, -15);
}

TEST(ChildProcess, FolderOptions) {
    temp_tree tree;
    const std::string own = tree.mkdir("own");
    const std::string elsewhere = tree.mkdir("elsewhere");
    // The script prints its working folder with links resolved, then the name it was started by.
    // Together they show which folder was entered and which path was executed.
    const std::string program = tree.write("own/prog.sh", "#!/bin/sh\npwd -P\necho \"$0\"\n");
    ::chmod(program.c_str(), 0755);
    const std::string real_own = tarq::expand_filename(own);
    {
        child_process::options opts;
        opts.run_from_own_dir = true;
        child_process child;
        child.init_(program, {}, opts);
        // The program is started as "./prog.sh" from inside its own folder, so $0 holds no
        // absolute path.
        EXPECT_EQ(read_all(child), real_own + "\n./prog.sh\n");
    }
    {
        child_process::options opts;
        opts.working_dir = &elsewhere;
        child_process child;
        child.init_(program, {}, opts);
        // Here the folder changes but the program does not lie in it, so $0 must be the full path.
        EXPECT_EQ(read_all(child),
                  tarq::expand_filename(elsewhere) + "\n" + real_own + "/prog.sh\n");
    }
}

// Gone, or a zombie nobody has reaped yet.
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, name, state;
    // The line begins like "123 (sleep) S", so the third word is the state; this works as long as
    // the name holds no blank. If the process is gone the file cannot be read and the extraction
    // fails, which counts as ended.
    return !(stat >> pid_field >> name >> state) || state == "Z";
}

TEST(ChildProcess, DeathSignalEndsTheChildWithItsParent) {
    temp_tree tree;
    const std::string pid_file = tree.path("pid");
    // A helper process starts the child and ends without killing it.
    const pid_t helper = ::fork();
    if (helper == 0) {
        child_process::options opts;
        opts.death_signal = SIGKILL;
        auto* child = new child_process; // never destroyed: that would kill it
        child->init_("sh",
                     {"-c", "echo $$ > " + pid_file + ".tmp; mv " + pid_file + ".tmp " + pid_file +
                                "; exec sleep 60"},
                     opts);
        // The child must be up before its parent ends, or the death signal would not be put to the
        // test. _exit then skips the destructors and exit handlers that this forked copy of the
        // test program would otherwise run.
        wait_for_file(pid_file);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(helper, &status, 0), helper);
    ASSERT_TRUE(wait_for_file(pid_file));
    const pid_t pid = std::stoi(slurp(pid_file));
    const bool ended =
        tarq_test::eventually([&] { return process_ended(pid); }, std::chrono::seconds(10));
    EXPECT_TRUE(ended);
    // On failure, do not leave a sleeping process behind for a minute.
    if (!ended) ::kill(pid, SIGKILL);
}

// Writes "<1>" when told of a valid pid and "<0>" otherwise, then the data. "<1>out" thus proves
// that started came once and before the first byte. It holds a reference, so the string must
// outlive the reader.
class counting_reader : public child_process::reader {
  public:
    explicit counting_reader(std::string& out) : out_(out) {}
    void data(const char* bytes, std::size_t count) override { out_.append(bytes, count); }
    void started(int32_t pid) override { out_ += "<" + std::to_string(pid > 0) + ">"; }

  private:
    std::string& out_;
};

TEST(ChildProcess, ReaderWithoutExecutorStartsNothing) {
    temp_tree tree;
    const std::string marker = tree.path("ran");
    child_process::options opts;
    std::string out;
    opts.stdout_reader = std::make_unique<counting_reader>(out);
    child_process child;
    // A reader needs an executor to run on. init_ rejects the options before it starts a program
    // or takes the reader out of them.
    EXPECT_EQ(failure_of([&] {
                  child.init_("sh", {"-c", "touch " + marker}, opts);
              }),
              ":Error in 'init_'");
    EXPECT_EQ(child.pid(), -1);
    EXPECT_NE(opts.stdout_reader, nullptr) << "the options keep a reader that was not handed over";
    ::usleep(200 * 1000);
    // The pause above gives a wrongly started child time to create the marker; without it, the
    // absence would prove little.
    EXPECT_FALSE(tarq::file_exists(marker));
}

TEST(ChildProcess, ReadersGetTheirStreamsOnTheirExecutors) {
    std::string out, err;
    child_process::options opts;
    opts.stdout_executor = tarq::inline_executor();
    opts.stdout_reader = std::make_unique<counting_reader>(out);
    opts.stderr_executor = tarq::inline_executor();
    opts.stderr_reader = std::make_unique<counting_reader>(err);
    // The inline executor runs each reader to the end of its stream in init_.
    child_process child;
    child.init_("sh", {"-c", "printf out; printf err >&2"}, opts);
    // init_ moves the readers out of the caller's options, so the same options cannot pass them to
    // a second child.
    EXPECT_EQ(opts.stdout_reader, nullptr);
    EXPECT_EQ(opts.stderr_reader, nullptr);
    EXPECT_EQ(out, "<1>out");
    EXPECT_EQ(err, "<1>err");
    // The output already belongs to a reader, so reading it by hand as well is refused.
    EXPECT_EQ(failure_of([&] { child.read(nullptr, nullptr, 0); }), ":Error in 'read'");
    int64_t status = -1;
    EXPECT_TRUE(child.wait_exit(10, &status));
    EXPECT_EQ(status, 0);
}

TEST(WaitForEvent, PipeStates) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // All flags start as true, so the false results below must have been written by the call. A
    // null pointer leaves that condition out.
    bool r = true, w = true, e = true;
    tarq::wait_for_event(fds[0], &r, nullptr, &e, 0);
    EXPECT_FALSE(r);
    EXPECT_FALSE(e);
    tarq::wait_for_event(fds[1], nullptr, &w, &e, 0);
    EXPECT_TRUE(w);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    tarq::wait_for_event(fds[0], &r, nullptr, nullptr, 5);
    EXPECT_TRUE(r);
    ::close(fds[1]);
    // The writing end is closed but one byte is still in the pipe. It is taken out first, so that
    // the next call can see nothing but the end of input.
    char c;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    tarq::wait_for_event(fds[0], &r, nullptr, &e, 5);
    EXPECT_TRUE(r) << "end of input counts as readable";
    ::close(fds[0]);
    tarq::wait_for_event(fds[0], &r, nullptr, &e, 0);
    EXPECT_TRUE(e) << "a closed descriptor is an error";
}

} // namespace
