/*
 * Starts a separate probe program, makes it crash in a chosen way and checks what it leaves
 * behind. The fixture makes a fresh temporary directory, which run_probe gives the child both as
 * working directory and as TMPDIR. The id the child prints on stdout leads to its report file,
 * whose text is matched and whose frame addresses are resolved to function names. Crashing in a
 * child keeps the test process alive and lets the wait status tell an exit from death by signal.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Both fields keep their defaults when the probe can't be started. Status 0 then reads as exit
// code 0, which fails the checks for exit code 1.
struct probe_result {
    int status = 0;
    std::string out;
};

// Runs the probe in dir with TMPDIR=dir and the extra environment given.
probe_result run_probe(const std::string& mode, const std::string& dir,
                       const std::vector<std::string>& env_extra) {
    std::vector<std::string> env_store;
    // strncmp is nonzero when the prefix differs, so everything but these two variables is
    // inherited. A value set in the caller's shell therefore can't decide the outcome. 7 and 17
    // are the prefix lengths including the equals sign.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "TMPDIR=", 7) && std::strncmp(*e, "VASK_DEBUG_CRASH=", 17))
            env_store.emplace_back(*e);
    env_store.push_back("TMPDIR=" + dir);
    for (const auto& e : env_extra)
        env_store.push_back(e);
    // Pointers are taken only once env_store is complete, since growing the vector could move the
    // strings and leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string probe = TARQ_PROBE, crash = "crash", m = mode;
    char* argv[] = {probe.data(), crash.data(), m.data(), nullptr};
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    pid_t pid;
    probe_result r;
    if (posix_spawn(&pid, probe.c_str(), &fa, nullptr, argv, envp.data()) != 0) return r;
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to give up its write end, or the read loop below would never see end of file.
    close(fds[1]);
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        r.out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    // Waiting comes after the pipe is drained, because a child blocked on a full pipe would never
    // exit.
    waitpid(pid, &r.status, 0);
    while (!r.out.empty() && r.out.back() == '\n')
        r.out.pop_back();
    return r;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Function names of the report's frames inside the probe, through addr2line.
std::string probe_functions(const std::string& report) {
    std::string cmd = "addr2line -f -C -e " + std::string(TARQ_PROBE);
    const std::regex frame("bt:0x[0-9a-f]+ \\(tarq_probe (0x[0-9a-f]+)\\)");
    // Only frames inside the probe match. A line such as "bt:0x55d0c0de1234 (tarq_probe 0x1234)"
    // adds " 0x1234", the second number, to the command.
    for (std::sregex_iterator it(report.begin(), report.end(), frame), end; it != end; ++it)
        cmd += " " + (*it)[1].str();
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

class CrashProbe : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/tarq_crash_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
    std::string dir_;
};

TEST_F(CrashProbe, ReportsSignalIdAndBacktrace) {
    struct {
        const char* mode;
        int sig;
        const char* function;
    } rows[] = {
        {"segv", 11, "probe_segv_here"},
        {"crash_now", 6, "tarq::crash_now"},
        {"uncaught", 11, "probe_throw_here"},
        {"overflow", 11, "probe_recurse_here"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mode);
        // The rows share one directory and their reports pile up, so each row compares against a
        // fresh count.
        const auto before = list_dir(dir_);
        const probe_result res = run_probe(r.mode, dir_, {});
        ASSERT_TRUE(WIFEXITED(res.status));
        EXPECT_EQ(WEXITSTATUS(res.status), 1);
        ASSERT_TRUE(std::regex_match(res.out, std::regex("\\d+-\\d+-\\d+-\\d+"))) << res.out;

        const std::string path = dir_ + "/crasherror-" + res.out + ".txt";
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(list_dir(dir_).size(), before.size() + 1);

        const std::string report = read_file(path);
        EXPECT_TRUE(std::regex_search(report, std::regex("^fn:/.*tarq_probe\n")));
        // The ex and ea fields must be present but empty, and in this order, directly before
        // agent.
        EXPECT_NE(report.find("\nex:\nea:\nagent:"), std::string::npos);
        EXPECT_NE(report.find("\nid:" + res.out + "\n"), std::string::npos);
        EXPECT_TRUE(std::regex_search(
            report, std::regex("\nts:\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n")));
        EXPECT_TRUE(std::regex_search(
            report, std::regex("\nt:\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n")));
        EXPECT_NE(report.find("\nsig:" + std::to_string(r.sig) + "\nco:"), std::string::npos);
        EXPECT_NE(probe_functions(report).find(r.function), std::string::npos) << report;
    }
}

TEST_F(CrashProbe, FullCoreWritesNoReport) {
    const probe_result res = run_probe("segv", dir_, {"VASK_DEBUG_CRASH=full"});
    ASSERT_TRUE(WIFSIGNALED(res.status));
    // The mode is segv, yet the process must die by SIGABRT here instead of exiting with 1.
    EXPECT_EQ(WTERMSIG(res.status), SIGABRT);
    for (const auto& name : list_dir(dir_))
        EXPECT_EQ(name.find("crasherror"), std::string::npos) << name;

    // Any other value writes the report.
    const probe_result other = run_probe("segv", dir_, {"VASK_DEBUG_CRASH=FULL"});
    ASSERT_TRUE(WIFEXITED(other.status));
    EXPECT_EQ(WEXITSTATUS(other.status), 1);
}

TEST_F(CrashProbe, OversizedFileIsEmptiedFirst) {
    // The id is only known at run time, so use the fallback file: a too long TMPDIR.
    std::string deep = dir_;
    // Path components are limited to 255 bytes on Linux, so the length is built from several
    // levels. Starting at 22 characters, each level adds 201, and six levels give 1228.
    while (deep.size() < 1100) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    {
        std::ofstream f(deep + "/crasherror.txt");
        // One byte more than 0x40000, the size that the new report is checked against below. The
        // enclosing block closes the stream, so the data is in the file before the probe starts.
        f << std::string(0x40001, 'x');
    }
    const probe_result res = run_probe("segv", deep, {});
    ASSERT_TRUE(WIFEXITED(res.status));
    const std::string report = read_file(deep + "/crasherror.txt");
    EXPECT_EQ(report.rfind("fn:", 0), 0u);
    EXPECT_EQ(report.find("xxxx"), std::string::npos);
    EXPECT_LT(report.size(), 0x40000u);
    // A later crash appends after the first report.
    run_probe("segv", deep, {});
    // Searching from the old length on proves that a second report begins after the first, not
    // just that the first is still there.
    const std::string both = read_file(deep + "/crasherror.txt");
    EXPECT_GT(both.size(), report.size());
    EXPECT_NE(both.find("fn:", report.size()), std::string::npos);
}

} // namespace
