// The agent channel against real sockets: raw frames from Python (also as
// another user) at the real acceptor, the servant against a root and a
// non-root service, the socket name in a shared folder, frame limits, the
// accept loop under descriptor exhaustion and the agent's lock place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "daemon/agents/agent_channel.h"
#include "daemon/agents/agent_main.h"
#include "daemon/agents/agent_registry.h"
#include "daemon/agents/proxy_handler.h"
#include "daemon/agents/proxy_messages.h"
#include "daemon/agents/proxy_service.h"
#include "daemon/agents/proxy_version.h"
#include "daemon/install/installation.h"
#include "daemon/proc/child.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "foundation/testing/eventually.h"
#include "foundation/testing/log_capture.h"
#include "foundation/testing/open_files.h"
#include "foundation/testing/other_user.h"
#include "foundation/testing/python_oracle.h"

namespace {

using namespace daemon_impl;
namespace fs = std::filesystem;

const char* const root_session = "c1";
const char* const other_session = "c2";

// logind as the tests want it: root works in c1, the other user in c2, and a
// user mapped to c1 is one whose process logind files under root's session.
class table_sessions final : public agent_sessions {
  public:
    // The pid is ignored: a peer's session follows from its uid alone. A uid without an entry gets
    // the empty string, which stands for no session.
    std::string session_of_peer(pid_t, uid_t uid) override {
        std::lock_guard<std::mutex> g(mutex);
        auto it = by_uid.find(uid);
        return it == by_uid.end() ? "" : it->second;
    }
    // A session without an entry has no owner. That is how c2 starts out, until a test gives it to
    // the other user.
    std::optional<uid_t> owner_of_session(const std::string& session) override {
        std::lock_guard<std::mutex> g(mutex);
        auto it = owners.find(session);
        if (it == owners.end()) return std::nullopt;
        return it->second;
    }
    // Public so that a test can hold it while it changes both maps: lookups may come from the
    // service's threads at the same moment.
    std::mutex mutex;
    std::map<uid_t, std::string> by_uid{{0, root_session}};
    std::map<std::string, uid_t> owners{{root_session, 0}};
};

// Satisfies the interface the acceptor needs; no test here looks at what it is told.
class quiet_listener final : public proxy_state {
  public:
    void agent_changed(const std::string&, bool) override {}
    std::string active_session() override { return {}; }
};

// A private socket name, the table above, and a stand-in installed program
// for the version check that counts its runs.
class channel_fixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip here leaves out the test body but not TearDown, which therefore repeats the check
        // before it undoes anything.
        if (::geteuid() != 0) GTEST_SKIP() << "the agent channel's service runs as root";
        folder_ = "/tmp/vask-agents-" + std::to_string(::getpid());
        // An aborted earlier run with the same pid may have left its folder behind.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        ::chmod(folder_.c_str(), 0777);
        set_agent_socket_path(socket_path());
        // The table replaces the process-wide logind lookup. The previous one is kept because it
        // must be put back before sessions_ is destroyed with the fixture.
        previous_ = agent_sessions::set_instance(&sessions_);
        daemon_service::installation::get().set_install_folder(folder_);
        std::ofstream(folder_ + "/vask_daemon")
            << "#!/bin/sh\necho run >> " << folder_ << "/checks\necho version=305441708\nexit 1\n";
        ::chmod((folder_ + "/vask_daemon").c_str(), 0755);
        forget_proxy_version_check();
    }
    void TearDown() override {
        if (::geteuid() != 0) return;
        // Set only by start_acceptor(). The loop ends through stop(), then is joined, and only
        // after that are the session table and the folder taken away, since the loop may use both
        // until it returns.
        if (acceptor_) {
            acceptor_->stop();
            loop_.join();
        }
        agent_sessions::set_instance(previous_);
        set_agent_socket_path("");
        daemon_service::installation::get().set_install_folder(
            daemon_service::installation::default_install_folder);
        fs::remove_all(folder_);
    }

    std::string socket_path() const { return folder_ + "/hlp.ipc"; }
    int version_checks() const {
        std::ifstream in(folder_ + "/checks");
        int n = 0;
        for (std::string line; std::getline(in, line);)
            ++n;
        return n;
    }
    void start_acceptor() {
        // The tests connect as soon as this method returns, so the socket has to be open once the
        // acceptor is made, whether or not the loop thread has begun.
        acceptor_ = make_acceptor(listener());
        // The thread holds a reference of its own, so the acceptor outlives run().
        loop_ = std::thread([a = acceptor_] { a->run(); });
    }

    std::string folder_;
    table_sessions sessions_;
    agent_sessions* previous_ = nullptr;
    // The registry keeps it past the test's end, for conversations still ending.
    static quiet_listener& listener() {
        static quiet_listener* const l = new quiet_listener;
        return *l;
    }
    tarq::refc_obj<proxy_handler> acceptor_;
    std::thread loop_;
};

// Turns each callback into one line of text, so that a test can compare a command's whole course
// with a list. The argument of started() is dropped because the test cannot know it beforehand.
class recording_cb final : public os_proc_cb {
  public:
    void starting() override { add("starting"); }
    void error(const char* text) override { add(std::string("error ") + text); }
    void session(const std::string& s) override { add("session " + s); }
    void started(int64_t) override { add("started"); }
    void stopped(int32_t status) override { add("stopped " + std::to_string(status)); }
    void cout(const std::string& text) override { add("cout " + text); }
    // A snapshot taken under the lock, since callbacks may still be adding lines from other
    // threads.
    std::vector<std::string> copy() {
        std::lock_guard<std::mutex> g(mutex_);
        return seen_;
    }

  private:
    void add(const std::string& s) {
        std::lock_guard<std::mutex> g(mutex_);
        seen_.push_back(s);
    }
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

// One connection per input line (path first): sends the hex bytes, then
// reports "eof" when the service closes, or the first frame it sends.
const char* const raw_client = R"PY(
import socket, struct, sys
lines = [l.strip() for l in sys.stdin] if len(sys.argv) < 3 else sys.argv[1:]
path = lines[0]
for hexbytes in lines[1:]:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(30)
    s.connect(path)
    try:
        s.sendall(bytes.fromhex(hexbytes))
        head = s.recv(4, socket.MSG_WAITALL)
        if len(head) < 4:
            print("eof")
        else:
            n = struct.unpack("=I", head)[0]
            print("frame:" + s.recv(n, socket.MSG_WAITALL).hex())
    except (ConnectionResetError, BrokenPipeError):
        print("eof")
    s.close()
)PY";

// A frame is the packet's length as four bytes in the machine's own order, then the packet. On a
// little-endian machine a packet of 4 bytes starts with 04000000. The Python client unpacks the
// same form with "=I".
std::string frame_hex(const netbuf& packet) {
    const std::string bytes = packet.to_string();
    const uint32_t n = static_cast<uint32_t>(bytes.size());
    return tarq_test::to_hex(std::string(reinterpret_cast<const char*>(&n), 4) + bytes);
}

// Builds a packet by hand, without the service's own message functions: after each word comes its
// length and then a byte 1. The length is a single byte, so a word may have at most 255
// characters.
netbuf words(std::initializer_list<const char*> list) {
    netbuf p;
    for (const char* w : list) {
        std::string s(w);
        p.append_string(s);
        p.push_byte(static_cast<uint8_t>(s.size()));
        p.push_byte(1);
    }
    return p;
}

// A hello message that claims any version. Version 7 and "c1" give c1, 2, 1, then 7, 1, then the
// word hello. The version is cut to one byte, so only values up to 255 arrive as given.
netbuf hello_with(int32_t version, const std::string& session) {
    netbuf p = hello_message(session);
    if (version == proxy_version) return p;
    netbuf other;
    other.append_string(session);
    other.push_byte(static_cast<uint8_t>(session.size()));
    other.push_byte(1);
    other.push_byte(static_cast<uint8_t>(version));
    other.push_byte(1);
    other.append(words({"hello"}));
    return other;
}

// Sends "stop_agent" to the session's agent once one has registered.
std::thread stop_agent_once_registered(const char* session) {
    // Runs beside the caller, which is busy with a client that waits for its first frame. If no
    // agent registers in time the thread ends without sending, so the caller's join still returns
    // and the client's output shows the failure. The session is held as a pointer and must outlive
    // the thread.
    return std::thread([session] {
        tarq_test::eventually([&] { return bool(agent_registry::current().find_agent(session)); },
                              tarq_test::default_wait * 3);
        // Looked up again, as the agent may have gone since the wait ended.
        if (auto agent = agent_registry::current().find_agent(session))
            agent->send(stop_agent_message());
    });
}

// In the case longer than the limit, 01001000 reads on a little-endian machine as 0x00100001,
// which is 1048577 bytes, while only 32 follow. The service has to refuse on the length alone:
// waiting for the rest would run the client into its 30 second timeout.
TEST_F(channel_fixture, raw_frames_are_refused_and_the_service_keeps_serving) {
    start_acceptor();
    // The last connection is a real agent of root's session: the service
    // registers it and hands it a command.
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"zero length", "00000000"},
        {"cb before hello", frame_hex(words({"cb"}))},
        {"wrong version", frame_hex(hello_with(7, root_session))},
        {"another user's session", frame_hex(hello_with(proxy_version, other_session))},
        {"longer than the limit", "01001000" + std::string(64, 'a')},
        {"console, then cb before hello",
         frame_hex(console_message(true)) + frame_hex(words({"cb"}))},
    };
    // The client opens one connection per line after the path, in order, so its output line i
    // belongs to refused[i] and its last line to the real agent.
    std::vector<std::string> lines = {socket_path()};
    for (const auto& r : refused)
        lines.push_back(r.second);
    lines.push_back(frame_hex(hello_message(root_session)));

    auto cb = tarq::make_refc<recording_cb>();
    // The command is given from a second thread because run_python returns only when the client is
    // done, and the last connection waits for exactly this command's frame.
    std::thread commander([cb] {
        tarq_test::eventually(
            [] { return bool(agent_registry::current().find_agent(root_session)); },
            tarq_test::default_wait * 3);
        if (auto agent = agent_registry::current().find_agent(root_session))
            agent->run_control(cb, {{"k", "v"}}, "/bin/true", {"a"});
    });
    auto out = tarq_test::run_python(raw_client, lines);
    // Joined before the skip below, which returns from the test: destroying a thread that is still
    // joinable ends the whole program.
    commander.join();
    if (!out) GTEST_SKIP() << "no Python";
    ASSERT_EQ(out->size(), refused.size() + 1);
    for (std::size_t i = 0; i < refused.size(); ++i)
        EXPECT_EQ((*out)[i], "eof") << refused[i].first;
    const std::string& run = out->back();
    ASSERT_EQ(run.rfind("frame:", 0), 0u) << run;
    const std::string bytes = tarq_test::from_hex(run.substr(6));
    // The test cannot foresee the id, so it is taken from a parsed copy. The message is then
    // rebuilt with that id and compared byte for byte, which checks the program, arguments and
    // environment.
    netbuf got = netbuf::from_string(bytes);
    std::string id;
    netbuf_packet::pop_string(got, id);
    EXPECT_EQ(bytes, run_message(id, {"/bin/true", {"a"}, {{"k", "v"}}}).to_string());
    // The agent closed without a report: the command's callback hears that.
    EXPECT_TRUE(tarq_test::eventually(
        [&] { return cb->copy() == std::vector<std::string>{"error agent gone"}; }));
    // Checked once, for the first peer that passed; refused peers ran nothing.
    EXPECT_EQ(version_checks(), 1);
}

TEST_F(channel_fixture, a_user_whose_process_logind_files_under_another_users_session_is_closed) {
    const uid_t other = tarq_test::unused_uid();
    if (other == 0) GTEST_SKIP() << "no free uid";
    {
        std::lock_guard<std::mutex> g(sessions_.mutex);
        // The claimed session and the looked-up one now agree, both c1. What still tells the peer
        // apart is the owner: c1 belongs to uid 0, not to this uid.
        sessions_.by_uid[other] = root_session; // not the other user's session
    }
    start_acceptor();
    std::string out;
    // With the path and frame as arguments, sys.argv has three entries, so the client takes its
    // lines from there instead of standard input.
    const int status = tarq_test::run_probe_as(
        other, other, "/usr/bin/python3",
        {"-c", raw_client, socket_path(), frame_hex(hello_message(root_session))}, &out);
    if (status == tarq_test::probe_not_runnable) GTEST_SKIP() << "needs setpriv";
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "eof\n");
    EXPECT_EQ(version_checks(), 0) << "nothing runs for a refused peer";

    // Its own session passes.
    {
        std::lock_guard<std::mutex> g(sessions_.mutex);
        // Now the lookup by uid and the session's owner name the same user, the two facts that
        // disagreed before.
        sessions_.by_uid[other] = other_session;
        sessions_.owners[other_session] = other;
    }
    // Started before the client, which blocks until the stop message reaches it.
    std::thread commander = stop_agent_once_registered(other_session);
    tarq_test::run_probe_as(
        other, other, "/usr/bin/python3",
        {"-c", raw_client, socket_path(), frame_hex(hello_message(other_session))}, &out);
    commander.join();
    EXPECT_EQ(out, "frame:" + tarq_test::to_hex(stop_agent_message().to_string()) + "\n");
}

TEST_F(channel_fixture, servant_runs_the_services_command_and_says_exit) {
    start_acceptor();
    auto servant = make_servant(root_session);
    // run() stays in its loop until stop() is called, so the servant needs a thread of its own,
    // with its own reference.
    std::thread agent([servant] { servant->run(); });
    ASSERT_TRUE(tarq_test::eventually(
        [] { return bool(agent_registry::current().find_agent(root_session)); }));
    auto cb = tarq::make_refc<recording_cb>();
    auto control = agent_registry::current()
                       .find_agent(root_session)
                       ->run_control(cb, {}, "/bin/echo", {"hi"});
    ASSERT_TRUE(control);
    // The callbacks arrive one by one from elsewhere. "stopped" comes last, so the complete list
    // can be compared once it is there.
    ASSERT_TRUE(tarq_test::eventually([&] {
        auto seen = cb->copy();
        return !seen.empty() && seen.back().rfind("stopped", 0) == 0;
    }));
    EXPECT_EQ(cb->copy(), (std::vector<std::string>{"starting", "session c1", "started",
                                                    "cout hi\n", "stopped 0"}));
    // stop() makes run() return so that the join can finish. The service notices the closed
    // connection on its own thread, hence the wait for the registry below.
    EXPECT_TRUE(servant->stop());
    agent.join();
    EXPECT_TRUE(
        tarq_test::eventually([] { return !agent_registry::current().find_agent(root_session); }));
}

// A listener that is not root never hears from the servant, not even "hello".
TEST_F(channel_fixture, servant_sends_nothing_to_a_service_that_is_not_root) {
    const uid_t other = tarq_test::unused_uid();
    if (other == 0) GTEST_SKIP() << "no free uid";
    // ready tells the parent that the child is listening; count brings back how many bytes the
    // child received.
    int ready[2], count[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(count), 0);
    // The child plays the service and leaves through _exit on each path, so the fixture's TearDown
    // and the test program's exit handlers run in the parent only.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the uid is no longer root, the process may not change its
        // groups.
        if (::setresgid(other, other, other) != 0 || ::setresuid(other, other, other) != 0)
            ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and one byte is left out of the copy, so the path stays
        // terminated.
        std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 1) != 0)
            ::_exit(3);
        (void)!::write(ready[1], "R", 1);
        const int c = ::accept(fd, nullptr, nullptr);
        uint32_t total = 0;
        char buffer[256];
        // Reads until the servant's end is closed, so the total covers whatever was sent at any
        // time, not just the first bytes.
        for (ssize_t n; (n = ::read(c, buffer, sizeof buffer)) > 0;)
            total += static_cast<uint32_t>(n);
        (void)!::write(count[1], &total, sizeof total);
        ::_exit(0);
    }
    char r = 0;
    // Blocks until the child listens; a servant started earlier might find no socket to connect
    // to.
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    tarq_test::log_capture log;
    auto servant = make_servant(root_session);
    // Called on this thread: the servant is expected to give up by itself after it has seen the
    // listener's uid.
    servant->run();
    servant.reset(); // closes the connection
    uint32_t total = 99;
    ASSERT_EQ(::read(count[0], &total, sizeof total), static_cast<ssize_t>(sizeof total));
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(total, 0u);
    // Shows that the servant connected and got as far as the uid check. Without this, zero bytes
    // could also mean that it never reached the listener.
    EXPECT_TRUE(log.has("servant: checking uid: " + std::to_string(other)));
}

// Whatever a local user put at the name first, the service ends up listening there.
TEST_F(channel_fixture, a_foreign_file_at_the_socket_name_is_replaced) {
    // The link case points here. The text must survive, which shows that the link itself was
    // replaced and its target neither written nor deleted.
    const std::string target = folder_ + "/precious";
    std::ofstream(target) << "keep";
    struct case_t {
        const char* name;
        std::function<void(const std::string&)> plant;
    };
    const case_t cases[] = {
        {"regular file of another user",
         [](const std::string& p) {
             std::ofstream(p) << "x";
             (void)!::chown(p.c_str(), 65534, 65534);
         }},
        {"link to a file", [&](const std::string& p) { fs::create_symlink(target, p); }},
        {"directory", [](const std::string& p) { fs::create_directory(p); }},
        {"directory tree",
         [](const std::string& p) {
             // A folder with content cannot be removed by one unlink or rmdir call; the 100 files
             // make its removal take real work.
             fs::create_directories(p + "/a/b");
             for (int i = 0; i < 100; ++i)
                 std::ofstream(p + "/a/b/" + std::to_string(i)) << i;
         }},
        {"fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0666); }},
    };
    for (const case_t& c : cases) {
        c.plant(socket_path());
        // A local acceptor for each case. acceptor_ stays null, so TearDown has no loop to stop.
        auto acceptor = make_acceptor(listener());
        struct stat st {};
        // lstat looks at the name itself; stat would follow a link that was left in place and
        // describe its target.
        ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISSOCK(st.st_mode)) << c.name;
        EXPECT_EQ(st.st_uid, 0u) << c.name;
        // Connecting to a Unix socket needs write permission on it, and agents run as ordinary
        // users, so the mode has to be open to all.
        EXPECT_EQ(st.st_mode & 0777, 0666u) << c.name;
        std::thread loop([acceptor] { acceptor->run(); });
        EXPECT_TRUE(acceptor->stop()) << c.name;
        loop.join();
        // Asks for the name without following links, so even a dangling link left behind would
        // count as present.
        EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path()))) << c.name;
        // What was swapped out goes too, after the start.
        EXPECT_TRUE(tarq_test::eventually([&] {
            // Entries that start with "hlp.ipc." are what was moved away from the socket name. The
            // socket itself, "hlp.ipc" without the final dot, does not match.
            for (const auto& entry : fs::directory_iterator(folder_))
                if (entry.path().filename().string().rfind("hlp.ipc.", 0) == 0) return false;
            return true;
        })) << c.name;
    }
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

TEST(agent_channel, frames_up_to_the_limit) {
    struct case_t {
        std::size_t size;
        bool passes;
    };
    const case_t cases[] = {
        {0, true}, {5, true}, {max_agent_frame, true}, {max_agent_frame + 1, false}};
    for (const case_t& c : cases) {
        int ends[2];
        // A new pair for each case, so bytes left over from one size cannot be read as the start
        // of the next.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        netbuf packet = netbuf::from_string(std::string(c.size, 'p'));
        // Writes on a second thread because a frame of the largest size may not fit in the
        // socket's buffer: the write then blocks until this thread reads.
        std::thread writer([&] { EXPECT_EQ(write_frame(ends[0], packet), c.passes) << c.size; });
        netbuf got;
        // An oversized packet is not read here: the writer is expected to refuse it, and reading
        // with nothing sent would block.
        if (c.passes) {
            EXPECT_TRUE(read_frame(ends[1], got));
            EXPECT_EQ(got.size(), c.size);
        }
        writer.join();
        // A length the writer would refuse is refused by the reader before any allocation.
        const uint32_t huge = max_agent_frame + 1;
        // Only the four length bytes are sent. A reader that accepted them would wait for a body
        // that does not come, so this would hang instead of returning false.
        ASSERT_EQ(::write(ends[0], &huge, 4), 4);
        EXPECT_FALSE(read_frame(ends[1], got));
        ::close(ends[0]);
        ::close(ends[1]);
    }
}

int lowest_free_fd() {
    // dup returns the lowest unused number, and closing it makes that number free again.
    // Descriptor 0 has to be open for this.
    const int fd = ::dup(0);
    ::close(fd);
    return fd;
}

// With no descriptor left the listening socket stays readable; the loop must
// wait between attempts rather than spin on EMFILE.
TEST_F(channel_fixture, accept_failures_back_off) {
    {
        // Every peer is closed once taken: nothing but the loop runs while
        // descriptors are short.
        std::lock_guard<std::mutex> g(sessions_.mutex);
        sessions_.by_uid.clear();
    }
    start_acceptor();
    // Captures before the first connection, since taken() counts the accepted peers by their log
    // lines.
    tarq_test::log_capture log;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
    auto connect_one = [&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    };
    // Counts the peers the loop has accepted, from the line it logs for each; other log lines do
    // not match the full text.
    auto taken = [&] {
        int n = 0;
        for (const std::string& line : log.lines())
            n += line == "client: checking new sock ...";
        return n;
    };
    // The loop runs before descriptors run out, so that only accept meets the limit.
    const int first = connect_one();
    ASSERT_TRUE(tarq_test::eventually([&] { return taken() == 1; }));
    // Created while descriptors are still to be had. Its connect later needs no new one on this
    // side, so only the accept can fail.
    const int second = ::socket(AF_UNIX, SOCK_STREAM, 0);
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    // The limit is one above the highest number allowed. If 9 is the lowest free descriptor, a
    // limit of 9 permits 0 to 8, which are all taken, and the next accept gets EMFILE. Only the
    // soft limit drops, so it can be raised again.
    low.rlim_cur = static_cast<rlim_t>(lowest_free_fd());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Succeeds without an accept: the kernel queues the connection, and that queue keeps the
    // listening socket readable.
    ASSERT_EQ(::connect(second, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Long enough to tell waiting from spinning: 12 failures in 1500 ms are one every 125 ms,
    // while a loop without a pause would log far more.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::setrlimit(RLIMIT_NOFILE, &saved);
    int failures = 0;
    for (const std::string& line : log.lines())
        failures += line.rfind("acceptor: accept failed", 0) == 0;
    // At least one failure proves that the loop met the limit; otherwise the upper bound would
    // hold for nothing.
    EXPECT_GE(failures, 1);
    EXPECT_LE(failures, 12) << "the loop spun";
    // Once descriptors are back the waiting peer is taken.
    EXPECT_TRUE(tarq_test::eventually([&] { return taken() == 2; }));
    ::close(first);
    ::close(second);
}

TEST(agent_lock, lies_in_a_private_runtime_folder_only) {
    const std::string base = "/tmp/vask-agent-lock-" + std::to_string(::getpid());
    fs::create_directories(base + "/private");
    fs::create_directories(base + "/open");
    ::chmod((base + "/private").c_str(), 0700);
    ::chmod((base + "/open").c_str(), 0777);
    // Points to the folder with mode 0700, which would be accepted under its own name. The link is
    // expected to be turned down all the same.
    fs::create_symlink(base + "/private", base + "/link");
    struct case_t {
        const char* runtime; // null: unset
        std::string folder;
    };
    const case_t cases[] = {
        {"/private", base + "/private"},
        {"/open", "/tmp"},
        {"/link", "/tmp"},
        {"/missing", "/tmp"},
        {nullptr, "/tmp"},
    };
    for (const case_t& c : cases) {
        if (c.runtime)
            ::setenv("XDG_RUNTIME_DIR", (base + c.runtime).c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        // Session 7 with the private folder gives base + "/private/com.vask.daemon.7.lock"; each
        // other case falls back to "/tmp/com.vask.daemon.7.lock".
        EXPECT_EQ(agent_lock_path("7"), c.folder + "/com.vask.daemon.7.lock")
            << (c.runtime ? c.runtime : "unset");
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(base);
}

} // namespace

namespace {

// Another user plants folders with a file in them at the socket name in a
// tight loop while the service opens its channel, again and again.
TEST_F(channel_fixture, a_user_racing_for_the_socket_name_does_not_keep_the_channel_closed) {
    ::chmod(folder_.c_str(), 01777); // as /tmp
    // mkdir fails while the name is taken, so a racer plants only in the moment it is free. The
    // file x keeps the folder from being removed by a plain rmdir.
    const std::string plant =
        "while :; do mkdir " + socket_path() + " && : > " + socket_path() + "/x; done 2>/dev/null";
    std::vector<std::unique_ptr<daemon_impl::child>> racers;
    for (int i = 0; i < 4; ++i)
        racers.push_back(std::make_unique<daemon_impl::child>(
            "/usr/bin/setpriv",
            std::vector<std::string>{"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh",
                                     "-c", plant}));
    // Waits until a racer has planted its first folder; otherwise the first opens might meet no
    // rival at all.
    ASSERT_TRUE(tarq_test::eventually([&] { return fs::exists(socket_path()); }));
    constexpr int opens = 200;
    // A failed open is swallowed and simply not counted, so the final comparison tells how often
    // the race was lost: 197 would mean three times.
    int opened = 0;
    for (int i = 0; i < opens; ++i) {
        try {
            auto acceptor = make_acceptor(listener());
            struct stat st {};
            opened +=
                ::lstat(socket_path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == 0;
            // The acceptor's end deletes the name: the racers plant again.
        } catch (const tarq::exception&) {
        }
    }
    EXPECT_EQ(opened, opens);
}

} // namespace

namespace {

// Connects count times and holds every connection, silent, until its input ends.
const char* const silent_holder = R"PY(
import socket, sys
held = []
for _ in range(int(sys.argv[2])):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sys.argv[1])
    held.append(s)
print("held", len(held), flush=True)
sys.stdin.read()
)PY";

// Reading the folder takes a descriptor too, which is in the count. As it is in each count,
// differences between two calls are right.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A local user with a session of its own holds up to 2,000 connections (as
// many as the open-file limit lets it, many times the service's caps) that
// never say "hello"; the service keeps few of them and still serves a real agent.
TEST_F(channel_fixture, connections_that_never_say_hello_do_not_stop_the_agents) {
    constexpr std::size_t least_crowd = 512, kept_back = 64;
    const std::size_t limit = tarq_test::raised_open_file_limit();
    // The small limits are sorted out first, so the unsigned subtraction cannot wrap. A limit of
    // 1024 gives 960 connections, 4096 gives 2000, and 500, being below 576, gives 0 and skips the
    // test.
    const std::size_t crowd =
        limit < least_crowd + kept_back ? 0 : std::min<std::size_t>(2000, limit - kept_back);
    if (crowd == 0)
        GTEST_SKIP() << "the open-file limit leaves room for fewer than " << least_crowd
                     << " connections";
    const uid_t other = tarq_test::unused_uid();
    if (other == 0) GTEST_SKIP() << "no free uid";
    {
        std::lock_guard<std::mutex> g(sessions_.mutex);
        sessions_.by_uid[other] = other_session;
        sessions_.owners[other_session] = other;
    }
    start_acceptor();
    // Taken after the acceptor has started, so that its own descriptors are not mistaken for kept
    // connections.
    const std::size_t before = open_descriptors();
    daemon_impl::child holder(
        "/usr/bin/setpriv",
        {"--reuid=" + std::to_string(other), "--regid=" + std::to_string(other), "--clear-groups",
         "/usr/bin/python3", "-c", silent_holder, socket_path(), std::to_string(crowd)});
    std::string said;
    // Reads on until the whole line is there or read() reports failure. The holder prints only
    // after its last connect has succeeded, so from then on the full crowd has been through.
    while (said.find('\n') == std::string::npos && holder.read(said, 120)) {
    }
    ASSERT_EQ(said, "held " + std::to_string(crowd) + "\n");
    // The service runs inside this process, so connections it keeps show up here. The crowd is at
    // least 512: keeping them all would go far beyond 100.
    EXPECT_LT(open_descriptors(), before + 100) << "the service keeps few of them";

    std::thread commander = stop_agent_once_registered(root_session);
    auto out =
        tarq_test::run_python(raw_client, {socket_path(), frame_hex(hello_message(root_session))});
    commander.join();
    if (!out) GTEST_SKIP() << "no Python";
    EXPECT_EQ(*out, std::vector<std::string>{"frame:" +
                                             tarq_test::to_hex(stop_agent_message().to_string())});

    // The few it kept end at the deadline for "hello": the user's own agent
    // gets in again while the silent ones are still held.
    std::thread own_commander = stop_agent_once_registered(other_session);
    std::string own;
    ASSERT_TRUE(tarq_test::eventually(
        [&] {
            // Each try is a new connection. "eof" means that it was turned away, and the wait goes
            // on until some other answer comes; whether that is the right frame is checked after
            // the join.
            tarq_test::run_probe_as(
                other, other, "/usr/bin/python3",
                {"-c", raw_client, socket_path(), frame_hex(hello_message(other_session))}, &own);
            return own != "eof\n";
        },
        tarq_test::default_wait * 3))
        << own;
    own_commander.join();
    EXPECT_EQ(own, "frame:" + tarq_test::to_hex(stop_agent_message().to_string()) + "\n");
    // The script's last read ends with its input, so it exits and its held connections close.
    // Until here they had to stay open for the test to mean anything.
    holder.close_stdin();
}

} // namespace
