/*
 * Runs the logger end to end, mostly in a separate probe program started with a command and a log
 * path, then reads back the file or the standard error it left. The probe's exit code is checked
 * before its output, since the output means little if the run failed. The last test stays in this
 * process and reads its lines through log_capture instead.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/base/exception.h"
#include "foundation/log/log.h"
#include "foundation/testing/log_capture.h"

extern char** environ;

namespace {

// Starts the probe, waits for it and returns its exit code. A failed start and a death by signal
// both give -1, so comparing with 0 catches them as well.
int run_probe(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string probe = TARQ_PROBE;
    argv.push_back(probe.data());
    // argv needs writable strings, so the arguments are copied; the copy must stay alive and
    // unchanged until posix_spawn returns, as argv points into it.
    std::vector<std::string> copy = args;
    for (auto& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, probe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Reverses the log's escaping: "`09" becomes a tab. A backtick without two characters after it is
// copied as it is, and one followed by something that is not hex makes std::stoi throw.
std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '`' && i + 2 < s.size() + 0) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            // Skips the two digits; the loop's own step skips the backtick.
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

class LogProbe : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarq_log_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // mkdtemp has replaced the X's in place, so tmpl now holds the real folder name. The log
        // path is only named here: the probe creates the file, or a test plants something there
        // first.
        dir_ = tmpl;
        path_ = dir_ + "/probe.log";
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
    std::string dir_, path_;
};

TEST_F(LogProbe, CappedFileWithCollapsedRepeatsAndEscapes) {
    constexpr uint64_t cap = 65536;
    const time_t before = std::time(nullptr);
    ASSERT_EQ(run_probe({"log", path_, "8", "2000", std::to_string(cap)}), 0);
    const time_t after = std::time(nullptr);
    const std::string content = read_file(path_);
    EXPECT_LE(content.size(), cap);
    // A trim that keeps half the cap leaves 32768 bytes, well above this floor of 16384, so the
    // check catches a file that was emptied instead of trimmed.
    EXPECT_GT(content.size(), cap / 4);

    // Newest lines last: the repeats collapsed into one counter line, then the last line.
    const std::regex tail("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ probe: repeated message\n"
                          "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ -          2 - \n"
                          "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ probe: last line\n$");
    EXPECT_TRUE(std::regex_search(content, tail)) << content.substr(content.size() - 300);

    std::istringstream lines(content);
    std::string line;
    std::getline(lines, line); // the first kept line may start mid-line
    bool saw_controls = false;
    int stamped = 0;
    while (std::getline(lines, line)) {
        // 20 bytes of stamp and at least one more; this also keeps the substr below in range.
        ASSERT_GE(line.size(), 21u) << line;
        tm t{};
        ASSERT_NE(strptime(line.substr(0, 20).c_str(), "%Y-%m-%dT%H:%M:%SZ", &t), nullptr) << line;
        // The stamp is in UTC, so timegm is needed; mktime would shift it by the local time zone.
        const time_t stamp = timegm(&t);
        EXPECT_GE(stamp, before - 1);
        EXPECT_LE(stamp, after + 1);
        ++stamped;
        if (line.find("probe: controls") != std::string::npos) {
            std::string want = "controls";
            // The run from 1 to 0x1f includes the newline. Had it been written raw, getline would
            // have split the line and the comparison would fail.
            for (int c = 1; c < 0x20; ++c)
                want += static_cast<char>(c);
            want += "`\x80\xff";
            // The message starts at byte 28: 20 for the stamp and 8 for " probe: ".
            EXPECT_EQ(unescape(line.substr(28)), want);
            saw_controls = true;
        }
    }
    EXPECT_TRUE(saw_controls);
    EXPECT_GT(stamped, 100);
}

TEST_F(LogProbe, PlantedLinkIsNotFollowed) {
    const std::string target = dir_ + "/target";
    { std::ofstream(target) << "keep"; }
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    // The probe still has to exit with 0: a log file it refuses to open must not make the program
    // fail.
    ASSERT_EQ(run_probe({"log", path_, "1", "10", "0"}), 0);
    EXPECT_EQ(read_file(target), "keep");
}

TEST_F(LogProbe, FileOfAnotherUserIsNotWritten) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
    const std::string foreign = dir_ + "/foreign.log";
    { std::ofstream(foreign) << "theirs"; }
    // As root the probe could write to the file whoever owns it, so only a check of the owner can
    // keep the content unchanged.
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    ASSERT_EQ(run_probe({"log", foreign, "1", "10", "0"}), 0);
    EXPECT_EQ(read_file(foreign), "theirs");
}

// Runs the probe with its standard error held unread until it has said
// "flooded" on standard output; returns its standard error then.
bool run_flood_probe(const std::vector<std::string>& args, std::string& err) {
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return false;
    std::vector<std::string> words = {TARQ_PROBE};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
    pid_t pid;
    const bool spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends must be closed, or the read to the end of standard error would never
    // see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    // With a null `until` this reads to the end of the stream; otherwise it stops as soon as the
    // text has been seen, so that it does not wait for a probe that is itself blocked.
    auto read_all = [](int fd, std::string& into, const char* until) {
        char buffer[65536];
        for (ssize_t n; (until == nullptr || into.find(until) == std::string::npos) &&
                        (n = read(fd, buffer, sizeof buffer)) > 0;)
            into.append(buffer, static_cast<std::size_t>(n));
    };
    std::string out;
    if (spawned) {
        read_all(out_pipe[0], out, "flooded\n");
        read_all(err_pipe[0], err, nullptr);
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    if (spawned) waitpid(pid, &status, 0);
    // The output must be exactly the one word, so a probe that ended early or printed anything
    // else before it counts as a failure.
    return spawned && out == "flooded\n" && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Lines logged while the dumper cannot write are not all kept in memory: past
// the queue's bound they are counted, and one line says how many went.
TEST_F(LogProbe, FullQueueDropsLinesAndSaysHowMany) {
    constexpr int flood = 1000000;
    std::string err;
    ASSERT_TRUE(run_flood_probe({"flood", path_, std::to_string(flood)}, err));
    const std::string content = read_file(path_);
    std::istringstream lines(content);
    std::string line;
    int kept = 0, notices = 0;
    long dropped = 0;
    // The count is captured so that the notices can be added up; the leading Z is the end of the
    // stamp.
    const std::regex notice("Z tarq::log: queue full, (\\d+) lines dropped$");
    while (std::getline(lines, line)) {
        std::smatch m;
        if (line.find("probe: flood line ") != std::string::npos) {
            ++kept;
        } else if (std::regex_search(line, m, notice)) {
            ++notices;
            dropped += std::stol(m[1]);
        }
    }
    // One notice per batch that followed a full queue; a slow dumper may see several.
    EXPECT_GE(notices, 1);
    // Each flood line must be either in the file or in a notice's count: with 200000 kept, the
    // notices must add up to 800000.
    EXPECT_EQ(kept + dropped, flood);
    EXPECT_LT(kept, flood / 4) << "the queue held most of the flood";
    EXPECT_NE(err.find("tarq::log: queue full, "), std::string::npos);
}

TEST(Log, NewFileIsPrivate) {
    char tmpl[] = "/tmp/tarq_log_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/own.log";
    ASSERT_EQ(run_probe({"log", path, "1", "1", "0"}), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // 0600 has no group or other bits, so a common umask such as 022 does not change the expected
    // value.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::system((std::string("rm -rf ") + tmpl).c_str());
}

// In a probe whose lines all go to the host's writer no dumper exists: the
// flush returns (a hang would end the probe by its alarm) and starts no thread.
TEST(Log, FlushWithoutDumperReturns) {
    EXPECT_EQ(run_probe({"flush"}), 0);
}

} // namespace

// A dropped failure leaves one line naming its context, the reason and what
// was thrown; outside a handler, and for a throw that is no exception, "NA".
TEST(Log, DroppedFailureSaysWhyAndWhat) {
    // An empty thrower stands for a call made outside any handler.
    struct row {
        std::function<void()> thrower;
        std::string line;
    };
    const std::vector<row> rows = {
        {[] { throw tarq::exception("busy"); }, "probe: dropped: the peer retries (busy)"},
        {[] { throw std::runtime_error("lost"); }, "probe: dropped: the peer retries (lost)"},
        {[] { throw 3; }, "probe: dropped: the peer retries (NA)"},
        {nullptr, "probe: dropped: the peer retries (NA)"},
    };
    for (const row& r : rows) {
        // A new capture for each row, so that each comparison sees only the line of its own call.
        tarq_test::log_capture capture;
        if (r.thrower) {
            try {
                r.thrower();
            } catch (...) {
                // log_dropped is not handed the exception, so it has to be called while the
                // handler is still running for the thrown text to be found.
                tarq::log_dropped("probe", "the peer retries");
            }
        } else {
            tarq::log_dropped("probe", "the peer retries");
        }
        EXPECT_EQ(capture.lines(), std::vector<std::string>{r.line}) << r.line;
    }
}
