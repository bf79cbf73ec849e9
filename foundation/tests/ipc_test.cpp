/*
 * Runs real servers and clients over Unix domain sockets and checks framing, peer identity, access
 * rights, time-outs and shutdown. A test typically starts a test_server under a fresh name, talks
 * to it through exchange or a bare descriptor, and then looks at the callers it recorded. A
 * request passes through handle_connection, which records the peer, then the base class, and ends
 * in the test's own answer function. Handlers can run on several threads at once, so state they
 * share with the test sits behind a mutex, and a handler that is held back must be released before
 * its server can finish closing.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/base/exception.h"
#include "foundation/fs/unique_fd.h"
#include "foundation/ipc/ipc.h"
#include "foundation/ipc/ipc_frame.h"
#include "foundation/ipc/pipe_server_internal.h"
#include "foundation/testing/eventually.h"
#include "foundation/testing/fs_test_util.h"
#include "foundation/testing/log_capture.h"
#include "foundation/testing/open_files.h"
#include "foundation/testing/other_user.h"
#include "foundation/testing/python_oracle.h"

namespace {

using namespace std::chrono_literals;

// Upper bound for waits that normally end far sooner, so a large value costs time only when
// something hangs.
constexpr auto patience = 20s;

// The process id keeps test processes that run at the same time apart, and the counter keeps
// servers within one process apart. Both matter because the name becomes a socket file in a folder
// that such processes share.
std::string unique_name() {
    static std::atomic<int> counter{0};
    return "tarq-ipc-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Answers with what `answer` makes of each request and records who asked.
class test_server : public tarq::ipc {
  public:
    using answer_fn = std::function<std::string(const std::string&)>;

    // Serving starts in this body and not in the base constructor, because a request may arrive at
    // once and needs the overrides, answer_ and the mutex to exist already.
    explicit test_server(const std::string& name, answer_fn answer = echo, bool restricted = false,
                         int32_t io_timeout_ms = default_io_timeout_ms,
                         int32_t max_concurrent = default_max_concurrent)
        : ipc(name, true, restricted, io_timeout_ms, max_concurrent), answer_(std::move(answer)) {
        start();
    }
    // Closes here for the same reason in reverse: after this destructor the overrides and members
    // that a running handler uses are gone.
    ~test_server() override { close(); }

    // The peer is recorded before the request is answered, so calls() also counts a request whose
    // handler is still running. The lock is dropped before the answer is made; otherwise one held
    // handler would block the others and the readers of peers_.
    std::string handle_connection(int fd, const tarq::ipc_peer& peer,
                                  const std::string& request) override {
        {
            std::lock_guard<std::mutex> g(mutex_);
            peers_.push_back(peer);
        }
        changed_.notify_all();
        return ipc::handle_connection(fd, peer, request);
    }
    std::string handle_request(const std::string& request) override { return answer_(request); }

    std::size_t calls() const {
        std::lock_guard<std::mutex> g(mutex_);
        return peers_.size();
    }
    // Gives a default peer when nobody has called, so a test then fails on a comparison and not on
    // an empty vector.
    tarq::ipc_peer last_peer() const {
        std::lock_guard<std::mutex> g(mutex_);
        return peers_.empty() ? tarq::ipc_peer{} : peers_.back();
    }
    // Returns false if fewer than n requests arrive within the patience. The count is checked
    // before sleeping, so calls that came earlier are not missed.
    bool wait_calls(std::size_t n) {
        std::unique_lock<std::mutex> g(mutex_);
        return changed_.wait_for(g, patience, [&] { return peers_.size() >= n; });
    }

    static std::string echo(const std::string& request) { return request; }

  private:
    answer_fn answer_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<tarq::ipc_peer> peers_;
};

// HOME set to `path` for its lifetime.
class scoped_home {
  public:
    // The old value is copied first, because setenv may invalidate the pointer that getenv
    // returned.
    explicit scoped_home(const std::string& path) {
        if (const char* saved = std::getenv("HOME")) saved_ = saved;
        ::setenv("HOME", path.c_str(), 1);
    }
    ~scoped_home() {
        if (saved_)
            ::setenv("HOME", saved_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    scoped_home(const scoped_home&) = delete;
    scoped_home& operator=(const scoped_home&) = delete;

  private:
    // Empty when HOME was not set at all, which the destructor must tell apart from a HOME set to
    // an empty string.
    std::optional<std::string> saved_;
};

// A bare client connection to a server's socket.
tarq::unique_fd connect_to(const std::string& path) {
    tarq::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must be shorter than sun_path. Only its characters are copied, and the zeroed
    // struct supplies the terminator.
    std::memcpy(address.sun_path, path.data(), path.size());
    // A failed connect gives back an empty handle, so callers assert on it before use.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fd.reset();
    return fd;
}

// True when the peer closes the connection without sending anything.
bool closed_unanswered(int fd) {
    // Blocks until the peer acts. Only end of file gives 0; a byte gives 1 and an error such as a
    // reset gives -1, and both count as false.
    char byte;
    return ::read(fd, &byte, 1) == 0;
}

// An empty result can be a genuine empty answer or a failed exchange; ok tells the two apart.
std::string exchange(const std::string& name, const std::string& request, bool* ok = nullptr) {
    std::string response;
    const bool sent = sendCommandEx(name, request, 0, &response);
    if (ok) *ok = sent;
    return response;
}

TEST(Ipc, CarriesFramesUpToTheLimit) {
    // The frame format fixes the limit at 1 MiB; the checks below use the code's constant.
    EXPECT_EQ(tarq::max_ipc_frame, 1048576u);
    const std::string name = unique_name();
    test_server server(name);
    EXPECT_EQ(server.path(), tarq::ipc::socket_folder(::geteuid()) + name + ".ipc");
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{tarq::max_ipc_frame}}) {
        // The fill letter follows the size: 1 gives 'b' and 100 gives 'w', since 100 % 26 is 22.
        // The limit also gives 'w', but its length differs, so no answer can pass for that of
        // another request.
        const std::string request(size, static_cast<char>('a' + size % 26));
        bool ok = false;
        EXPECT_EQ(exchange(name, request, &ok), request) << size;
        EXPECT_TRUE(ok) << size;
    }
    // The empty request counts too: a frame without payload still reaches the handler.
    EXPECT_EQ(server.calls(), 4u);

    // One byte over: refused by the client before anything is sent.
    tarq_test::log_capture log;
    bool ok = true;
    exchange(name, std::string(tarq::max_ipc_frame + 1, 'x'), &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.has("sendCommandEx: " + tarq::errno_text(EMSGSIZE)));
    // The count has not moved, which shows that the refusal happened on the client's side.
    EXPECT_EQ(server.calls(), 4u);
}

TEST(Ipc, EmptyFramesAreFourZeroBytes) {
    const std::string name = unique_name();
    test_server server(name);
    const tarq::unique_fd fd = connect_to(server.path());
    ASSERT_TRUE(fd);
    // A frame is a four-byte length in native byte order followed by that many bytes, so an empty
    // one is the length alone.
    const uint32_t zero = 0;
    ASSERT_TRUE(tarq::write_full(fd.get(), &zero, sizeof zero));
    // Starts at a value other than the expected one, so the zero must have come from the server.
    uint32_t answer = 1;
    ASSERT_TRUE(tarq::read_full(fd.get(), &answer, sizeof answer));
    EXPECT_EQ(answer, 0u);
    // The server closes after its single answer; a connection carries one exchange.
    EXPECT_TRUE(closed_unanswered(fd.get()));
}

TEST(Ipc, OversizedFramesCloseTheConnection) {
    const std::string name = unique_name();
    test_server server(name, [](const std::string& request) {
        return request == "big" ? std::string(tarq::max_ipc_frame + 1, 'b') : request;
    });
    // A request length over the limit: closed at once, the handler never called.
    const tarq::unique_fd fd = connect_to(server.path());
    ASSERT_TRUE(fd);
    // Only the length is sent. The server has to judge by it alone, without waiting for a payload
    // that never comes.
    const uint32_t length = tarq::max_ipc_frame + 1;
    ASSERT_TRUE(tarq::write_full(fd.get(), &length, sizeof length));
    EXPECT_TRUE(closed_unanswered(fd.get()));
    EXPECT_EQ(server.calls(), 0u);

    // A response over the limit is not sent at all.
    bool ok = true;
    // The request itself is small and is handled; only its answer is too long. The client must see
    // a failure and not a shortened answer, and the next exchange shows that the server is still
    // serving.
    exchange(name, "big", &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(exchange(name, "next", &ok), "next");
    EXPECT_TRUE(ok);
}

TEST(Ipc, SilentClientsDoNotHoldTheServer) {
    const std::string name = unique_name();
    // A short time-out of 200 ms, so the two stuck connections below are dropped soon.
    test_server server(name, test_server::echo, false, 200);
    const tarq::unique_fd silent = connect_to(server.path());
    const tarq::unique_fd partial = connect_to(server.path());
    ASSERT_TRUE(silent && partial);
    // Announces ten bytes and sends three, which stops in the middle of a payload, while the
    // silent client stops before the length. Both stages must run into the time-out.
    const uint32_t length = 10;
    ASSERT_TRUE(tarq::write_full(partial.get(), &length, sizeof length));
    ASSERT_TRUE(tarq::write_full(partial.get(), "abc", 3));

    bool ok = false;
    EXPECT_EQ(exchange(name, "hello", &ok), "hello");
    EXPECT_TRUE(ok);
    EXPECT_TRUE(closed_unanswered(silent.get()));
    EXPECT_TRUE(closed_unanswered(partial.get()));
    // Only "hello" arrived as a complete frame, and the handler is called for nothing less.
    EXPECT_EQ(server.calls(), 1u);
}

TEST(Ipc, FailingHandlerClosesUnansweredAndServingGoesOn) {
    const std::string name = unique_name();
    test_server server(name, [](const std::string& request) -> std::string {
        if (request == "throw") throw tarq::exception("bad request");
        return request;
    });
    tarq_test::log_capture log;
    bool ok = true;
    // The exception's text goes to the log only; the client just sees its connection closed
    // without an answer.
    exchange(name, "throw", &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.has("pipe_server: handler failed: bad request"));
    EXPECT_EQ(exchange(name, "again", &ok), "again");
    EXPECT_TRUE(ok);
}

TEST(Ipc, PeerCredentialsReachTheHandler) {
    const std::string name = unique_name();
    test_server server(name);
    bool ok = false;
    exchange(name, "me", &ok);
    ASSERT_TRUE(ok);
    // Client and server share this process, so the peer's ids must equal our own.
    EXPECT_EQ(server.last_peer().pid, ::getpid());
    EXPECT_EQ(server.last_peer().uid, ::getuid());
    EXPECT_EQ(server.last_peer().gid, ::getgid());

    // A client may insist on the server's user and then refuses any other.
    std::string response;
    EXPECT_TRUE(sendCommandEx(name, "same", 0, &response, ::getuid()));
    {
        // Found through a home folder that holds this user's server.
        const std::string folder = tarq::ipc::socket_folder(::geteuid());
        // Drops the slash that ends the folder, leaving a path of the form HOME usually has.
        const scoped_home home(folder.substr(0, folder.size() - 1));
        tarq_test::log_capture log;
        // One more than our own uid stands for any user the server does not run as. The EPERM in
        // the log shows that the server was found and then refused; a server that was not found
        // would also return false.
        EXPECT_FALSE(sendCommandEx(name, "other", tarq::ipc_per_user, &response, ::getuid() + 1));
        EXPECT_TRUE(log.has("sendCommandEx: " + tarq::errno_text(EPERM)));
    }
    // "me" and "same" arrived; the refused request was never handed to a handler.
    EXPECT_EQ(server.calls(), 2u);

    // Another user's process, requiring the server to be this (root) user.
    const uid_t server_uid = ::getuid();
    const int status = tarq_test::run_as_nobody([&] {
        std::string r;
        return sendCommandEx(name, "from nobody", 0, &r, server_uid) && r == "from nobody" ? 0 : 1;
    });
    TARQ_SKIP_UNLESS_NOBODY(status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(server.last_peer().uid, ::getuid());
    EXPECT_NE(server.last_peer().pid, ::getpid());
}

TEST(Ipc, PythonClientSpeaksTheFrameFormat) {
    const std::string name = unique_name();
    // The brackets keep every answer non-empty, so the script prints three fields even for the
    // empty payload and the stream extraction below stays in step.
    test_server server(name, [](const std::string& request) { return "<" + request + ">"; });
    // Builds frames without using any of the C++ code: '=I' is a four-byte unsigned integer in
    // native order. It reads the socket path first and then one hex payload per line. It collects
    // an answer until end of file, so it also relies on the server closing. Each output line holds
    // whether the length was right, the payload in hex and the script's process id.
    const std::string script = R"(
import os, socket, struct, sys
path = sys.stdin.readline().strip()
for line in sys.stdin:
    payload = bytes.fromhex(line.strip())
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(struct.pack('=I', len(payload)) + payload)
    data = b''
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    (n,) = struct.unpack('=I', data[:4])
    print(n == len(data) - 4, data[4:].hex(), os.getpid())
)";
    // The longest answer, 70002 bytes, exceeds the 65536 that the script asks for in one recv, so
    // it has to be put together from several reads.
    const std::vector<std::string> payloads = {"", "hello", std::string(70000, 'z')};
    std::vector<std::string> lines = {server.path()};
    for (const auto& p : payloads)
        lines.push_back(tarq_test::to_hex(p));
    const auto out = tarq_test::run_python(script, lines);
    if (!out) GTEST_SKIP() << "no Python";
    ASSERT_EQ(out->size(), payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        std::istringstream fields((*out)[i]);
        std::string whole, hex, pid;
        fields >> whole >> hex >> pid;
        EXPECT_EQ(whole, "True");
        EXPECT_EQ(tarq_test::from_hex(hex), "<" + payloads[i] + ">");
        // The script sends one request after another and last_peer keeps only the newest, so the
        // process id is compared once, for the last payload.
        if (i + 1 == payloads.size()) {
            EXPECT_EQ(std::to_string(server.last_peer().pid), pid);
        }
    }
}

TEST(Ipc, SocketFileFollowsTheServer) {
    const std::string open_name = unique_name(), restricted_name = unique_name();
    std::string open_path;
    {
        test_server open(open_name, test_server::echo, false);
        test_server restricted(restricted_name, test_server::echo, true);
        // Copied because the server is gone when the path is checked again after the block.
        open_path = open.path();
        // Connecting needs write permission on the socket file, so 0666 admits every local user
        // while 0660 leaves only the owner and the group.
        EXPECT_EQ(tarq_test::mode_of(open.path()), 0666u);
        EXPECT_EQ(tarq_test::mode_of(restricted.path()), 0660u);
    }
    EXPECT_NE(::access(open_path.c_str(), F_OK), 0);
    bool ok = true;
    exchange(open_name, "gone", &ok);
    EXPECT_FALSE(ok);
}

TEST(Ipc, SetUpFailures) {
    // The slash puts the socket into a folder that does not exist, so set-up fails with ENOENT,
    // which is the 2 in the expected text.
    const std::string name = "tarq-no-such-folder-" + unique_name() + "/x";
    EXPECT_EQ(tarq_test::failure_of([&] { test_server s(name); }),
              ":Error from 'socket' (called in 'ipc'): 2, " + tarq::errno_text(ENOENT));
    // With false as the second constructor argument a failed set-up does not throw. The object
    // exists, reports that it is not serving and can be closed normally.
    struct quiet_server : tarq::ipc {
        explicit quiet_server(const std::string& n) : ipc(n, false, false) { start(); }
        ~quiet_server() override { close(); }
        std::string handle_request(const std::string& r) override { return r; }
    } quiet(name);
    EXPECT_FALSE(quiet.serving());
    tarq_test::log_capture log;
    bool ok = true;
    exchange(name, "x", &ok);
    EXPECT_FALSE(ok);
}

TEST(Ipc, PerUserClientLooksInTheHomeFolder) {
    const std::string name = unique_name();
    test_server server(name);
    // A fresh folder without a socket in it, so a client that looks under HOME finds nothing
    // although the server is running.
    tarq_test::temp_tree home;
    std::string response;
    bool per_user = true;
    {
        const scoped_home scoped(home.root());
        tarq_test::log_capture log;
        per_user = sendCommandEx(name, "x", tarq::ipc_per_user, &response);
    }
    EXPECT_FALSE(per_user);
    // HOME is restored and the flag is gone; the same name now works, so the failure above came
    // from where the client looked.
    EXPECT_TRUE(sendCommandEx(name, "x", 0, &response));
}

TEST(Ipc, ClientWithoutResponseStringDoesNotWait) {
    const std::string name = unique_name();
    test_server server(name);
    // A null response means that success only says the request was sent. The handler may run
    // later, which is why the count is waited for and not read at once.
    EXPECT_TRUE(sendCommandEx(name, "fire and forget", 0, nullptr));
    EXPECT_TRUE(server.wait_calls(1));
}

// The state letter follows the thread's name, which stands in parentheses and may itself contain
// spaces and parentheses, so the search is for the last ") ". In "12 (a) b) S 1" that leads to
// 'S'. Gives '?' when the file cannot be read or is too short.
char task_state(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(") ");
    return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
}

// Stopping while one request is being handled and another client waits in the
// backlog: that client's exchange fails and the socket file is gone.
TEST(Ipc, StoppingFailsClientsInTheBacklog) {
    const std::string name = unique_name();
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    // One handler call at a time, so the second client waits behind the first.
    auto server = std::make_unique<test_server>(
        name,
        [&](const std::string& request) {
            // Waiting gives up m, so the test can see entered and later set release while this
            // handler stays inside the call.
            std::unique_lock<std::mutex> g(m);
            entered = true;
            cv.notify_all();
            cv.wait(g, [&] { return release; });
            return request;
        },
        false, test_server::default_io_timeout_ms, 1);
    const std::string path = server->path();
    bool held_ok = false;
    std::thread held([&] { exchange(name, "held", &held_ok); });
    {
        // The only handler slot must be taken before the second client connects, or that client
        // might be served first.
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(cv.wait_for(g, patience, [&] { return entered; }));
    }
    // The kernel completes the connect and buffers the frame although nobody handles it. A bare
    // descriptor is used because exchange would block this thread waiting for the answer.
    tarq::unique_fd waiting = connect_to(path);
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(tarq::write_ipc_frame(waiting.get(), "waiting"));

    // Zero until the stopper has started, so the check below does not look at a thread that does
    // not exist yet.
    std::atomic<pid_t> stopper_tid{0};
    // close waits for the held handler, which this test releases further down, so calling it on
    // this thread would never return.
    std::thread stopper([&] {
        stopper_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        server->close();
    });
    // Once the stopper sleeps it has asked the server thread to end and waits for it.
    ASSERT_TRUE(tarq_test::eventually(
        [&] { return stopper_tid != 0 && task_state(stopper_tid) == 'S'; }, tarq_test::hang_wait));
    {
        // Released only after the stop was requested. With the slot free earlier, the server could
        // take the waiting client and answer it.
        std::lock_guard<std::mutex> g(m);
        release = true;
    }
    cv.notify_all();
    stopper.join();
    held.join();
    // A request already being handled is still answered during the stop; only the client in the
    // backlog fails.
    EXPECT_TRUE(held_ok);
    std::string response;
    EXPECT_FALSE(tarq::read_ipc_frame(waiting.get(), response));
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    EXPECT_EQ(server->calls(), 1u);
}

// A connect that never waits: a server that does not accept cannot hold the test.
tarq::unique_fd connect_without_waiting(const std::string& path) {
    // Without SOCK_NONBLOCK a connect to a full backlog would sleep. With it the connect fails at
    // once and the handle comes back empty.
    tarq::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fd.reset();
    return fd;
}

// How many silent connections fit beside the server in this process, less
// what the server and the test hold besides.
std::size_t crowd_within_open_files(std::size_t wanted) {
    constexpr std::size_t kept_back = 256;
    const std::size_t limit = tarq_test::raised_open_file_limit();
    // Tested before subtracting, because the unsigned difference would wrap to a huge number. A
    // limit of 1024 leaves min(2000, 768) = 768, and a limit of 256 or less leaves 0.
    return limit <= kept_back ? 0 : std::min(wanted, limit - kept_back);
}

// The socket is open to every local user, who may connect and send nothing;
// a real client behind a crowd of such connections is still answered. The
// crowd is many times what the server keeps pending and its backlog together.
TEST(Ipc, SilentCrowdDoesNotHoldARealClient) {
    // Below this size the crowd would not clearly exceed what the server holds pending, and a pass
    // would prove little.
    constexpr std::size_t least_crowd = 8 * tarq::pipe_server::max_pending_connections;
    const std::size_t crowd = crowd_within_open_files(2000);
    if (crowd < least_crowd)
        GTEST_SKIP() << "the open-file limit leaves room for fewer than " << least_crowd
                     << " connections";
    const std::string name = unique_name();
    test_server server(name);
    // Keeps the connections open while the real client tries. Attempts that are turned away are
    // left out, so this can hold fewer than crowd.
    std::vector<tarq::unique_fd> silent;
    for (std::size_t i = 0; i < crowd; ++i)
        if (tarq::unique_fd fd = connect_without_waiting(server.path()))
            silent.push_back(std::move(fd));
    // Runs on its own thread so that the wait for it can be limited.
    auto real = std::async(std::launch::async, [&] {
        bool ok = false;
        const std::string answer = exchange(name, "real", &ok);
        return ok ? answer : std::string("(failed)");
    });
    ASSERT_EQ(real.wait_for(patience), std::future_status::ready)
        << "still waiting behind " << silent.size() << " silent connections";
    EXPECT_EQ(real.get(), "real");
    // The silent connections never sent a frame, so none of them counts as a call.
    EXPECT_EQ(server.calls(), 1u);
}

TEST(Ipc, HandlersRunSideBySide) {
    const std::string name = unique_name();
    std::mutex m;
    std::condition_variable cv;
    bool second_done = false;
    test_server server(name, [&](const std::string& request) {
        std::unique_lock<std::mutex> g(m);
        // The first handler can see second_done in time only if the second runs beside it. Were
        // they run in turn, it would wait out the patience and answer "first alone".
        if (request == "first")
            return cv.wait_for(g, patience, [&] { return second_done; }) ? "first after second"
                                                                         : "first alone";
        second_done = true;
        cv.notify_all();
        // All returns of the lambda must have one type, and the literals above give const char*.
        // The text is copied into a std::string while request still lives.
        return request.c_str();
    });
    auto first = std::async(std::launch::async, [&] { return exchange(name, "first", nullptr); });
    // The count rises just before the handler runs, so the second may still reach the mutex first.
    // The first then finds second_done already set and gives the same answer.
    ASSERT_TRUE(server.wait_calls(1));
    EXPECT_EQ(exchange(name, "second", nullptr), "second");
    EXPECT_EQ(first.get(), "first after second");
}

// A client waits neither for ever on a server that accepts and never answers
// nor on one whose backlog is full.
TEST(Ipc, ClientGivesUpOnAServerThatDoesNotAnswer) {
    // Far below the patience, so a client that honours its own time-out ends well within the
    // limit.
    constexpr int32_t short_timeout_ms = 200;
    const std::string name = unique_name();
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    test_server server(name, [&](const std::string& request) {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return release; });
        return request;
    });
    // Checks three things: the client returns within the patience, it reports failure, and the
    // logged reason is the time-out and not, for example, a missing server.
    auto give_up_on = [&](const std::string& server_name) {
        tarq_test::log_capture log;
        auto client = std::async(std::launch::async, [&] {
            std::string response;
            return sendCommandEx(server_name, "x", 0, &response, std::nullopt, short_timeout_ms);
        });
        EXPECT_EQ(client.wait_for(patience), std::future_status::ready) << server_name;
        EXPECT_FALSE(client.get()) << server_name;
        EXPECT_TRUE(log.has("sendCommandEx: " + tarq::errno_text(ETIMEDOUT))) << server_name;
    };
    give_up_on(name);
    {
        // The handler must be let go before the server's destructor runs, because closing waits
        // for it.
        std::lock_guard<std::mutex> g(m);
        release = true;
    }
    cv.notify_all();

    const std::string stuck_name = unique_name();
    const std::string stuck_path = tarq::ipc::socket_folder(::geteuid()) + stuck_name + ".ipc";
    // A listener made by hand that never accepts, so its queue only fills up. This tests the
    // time-out of connecting, where the first case tested that of waiting for an answer.
    tarq::unique_fd stuck(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, stuck_path.data(), stuck_path.size());
    ASSERT_EQ(::bind(stuck.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(stuck.get(), 0), 0);
    // A hundred attempts are far more than a backlog of 0 holds. The successful ones stay open to
    // keep the queue full while the client tries.
    std::vector<tarq::unique_fd> backlog;
    for (int i = 0; i < 100; ++i)
        if (tarq::unique_fd fd = connect_without_waiting(stuck_path))
            backlog.push_back(std::move(fd));
    give_up_on(stuck_name);
    ::unlink(stuck_path.c_str());
}

// Restricted means the server's own user and root, even for a peer whose
// group the socket's file mode lets in.
TEST(Ipc, RestrictedServerRefusesOtherUsers) {
    const uid_t other = tarq_test::unused_uid();
    const std::string restricted_name = unique_name(), open_name = unique_name();
    test_server restricted(restricted_name, test_server::echo, true);
    test_server open(open_name);
    const std::string root = std::to_string(::geteuid());
    std::string out;
    // Group 0 with a foreign uid: when the server runs as root, the 0660 file mode lets this peer
    // connect, so the refusal has to come from the check of its uid.
    const int refused =
        tarq_test::run_probe_as(other, 0, TARQ_PROBE, {"ipc-send", restricted_name, root}, &out);
    if (refused == tarq_test::probe_not_runnable || other == 0)
        GTEST_SKIP() << (other == 0 ? "no free uid" : tarq_test::other_user_skip_reason);
    EXPECT_EQ(refused, 1) << out;
    EXPECT_EQ(restricted.calls(), 0u);
    // The refusal did not disturb the server, and its own user is still answered.
    EXPECT_EQ(exchange(restricted_name, "own user", nullptr), "own user");

    EXPECT_EQ(
        tarq_test::run_probe_as(other, other, TARQ_PROBE, {"ipc-send", open_name, root}, &out), 0);
    EXPECT_EQ(out, "from the probe\n");
    // Shows that the probe really ran as the other user, so the refusal above was not met by one
    // of the server's own.
    EXPECT_EQ(open.last_peer().uid, other);
}

// The server's folder is its own and closed to others, so no other user can
// take a server's name in it, not even while the server is away.
TEST(Ipc, OtherUsersCannotTakeAServersName) {
    const std::string name = unique_name();
    std::string path;
    {
        // The block ends the server, so its socket file is gone when the other user tries to bind
        // the same path.
        test_server server(name);
        path = server.path();
        struct stat folder {};
        // lstat does not follow links, so a symbolic link in place of the folder would fail the
        // directory check.
        ASSERT_EQ(::lstat(path.substr(0, path.rfind('/')).c_str(), &folder), 0);
        EXPECT_TRUE(S_ISDIR(folder.st_mode));
        EXPECT_EQ(folder.st_uid, ::geteuid());
        // Creating a name needs write permission on the folder, so without these bits only its
        // owner or root can put a socket there.
        EXPECT_EQ(folder.st_mode & (S_IWGRP | S_IWOTH), 0u);
    }
    const uid_t other = tarq_test::unused_uid();
    const int bound = tarq_test::run_probe_as(other, other, TARQ_PROBE, {"ipc-bind", path});
    if (bound == tarq_test::probe_not_runnable || other == 0)
        GTEST_SKIP() << (other == 0 ? "no free uid" : tarq_test::other_user_skip_reason);
    EXPECT_EQ(bound, 1) << path;
}

} // namespace
