// Local IPC round trips (connect, one request frame, one response frame,
// close) for a 100-byte and a 1 MiB request: tarq::ipc with sendCommandEx
// against a minimal AF_UNIX echo of the same frames in the same binary.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/ipc/ipc.h"
#include "foundation/ipc/ipc_frame.h"

namespace {

// The process id keeps two runs at the same time from sharing an endpoint; process 1234 gets
// "tarq-bench-ipc-1234".
std::string name_for(const char* kind) {
    return std::string("tarq-bench-") + kind + "-" + std::to_string(::getpid());
}

// Starts only once the base is constructed, and closes in its own destructor, while calls to
// handle_request still reach this override. Returning the request unchanged makes both directions
// carry the same amount.
class echo_server : public tarq::ipc {
  public:
    explicit echo_server(const std::string& name) : ipc(name, true, false) { start(); }
    ~echo_server() override { close(); }
    std::string handle_request(const std::string& request) override { return request; }
};

// Zeroing the structure first supplies the NUL after the copied path. The path must be shorter
// than sun_path; the short /tmp names used here are.
sockaddr_un address_of(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    return a;
}

// The yardstick: accept, read a frame, echo it, close; nothing else.
class plain_echo {
  public:
    explicit plain_echo(const std::string& path) : path_(path) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ::unlink(path.c_str());
        // The unlink above removes a socket file left at this path, since bind fails on a name
        // that already exists.
        const sockaddr_un a = address_of(path);
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        ::listen(listener_, 20);
        // Started last, when the socket is listening, so serve can accept at once and a client may
        // connect as soon as the constructor returns.
        thread_ = std::thread([this] { serve(); });
    }
    ~plain_echo() {
        // Set before the shutdown, so that serve, woken from accept, finds it set and leaves its
        // loop.
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        // Joined before the descriptor is closed, because serve uses it until it returns.
        thread_.join();
        ::close(listener_);
        ::unlink(path_.c_str());
    }

    static bool round_trip(const std::string& path, const std::string& request,
                           std::string& response) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un a = address_of(path);
        // The steps stop at the first failure, and the descriptor is closed either way.
        const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
                        tarq::write_ipc_frame(fd, request) && tarq::read_ipc_frame(fd, response);
        ::close(fd);
        return ok;
    }

  private:
    void serve() {
        std::string frame;
        while (!stop_) {
            const int c = ::accept(listener_, nullptr, nullptr);
            // A failed accept goes back to the test of stop_, which is how the shutdown ends the
            // thread.
            if (c < 0) continue;
            if (tarq::read_ipc_frame(c, frame)) tarq::write_ipc_frame(c, frame);
            ::close(c);
        }
    }

    std::string path_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_ipc_round_trip(benchmark::State& state) {
    const std::string name = name_for("ipc");
    echo_server server(name);
    const std::string request(static_cast<std::size_t>(state.range(0)), 'r');
    std::string response;
    for (auto _ : state)
        if (!sendCommandEx(name, request, 0, &response)) state.SkipWithError("exchange failed");
    state.SetItemsProcessed(state.iterations());
    // Times two for request and echo: a 1 MiB request counts as 2,097,152 bytes.
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

void BM_plain_unix_echo(benchmark::State& state) {
    const std::string path = "/tmp/" + name_for("plain") + ".ipc";
    plain_echo server(path);
    const std::string request(static_cast<std::size_t>(state.range(0)), 'r');
    std::string response;
    for (auto _ : state)
        if (!plain_echo::round_trip(path, request, response))
            state.SkipWithError("exchange failed");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

// Real time, as the answering side's work is not in the calling thread's CPU time.
BENCHMARK(BM_ipc_round_trip)->Arg(100)->Arg(1024 * 1024)->UseRealTime();
BENCHMARK(BM_plain_unix_echo)->Arg(100)->Arg(1024 * 1024)->UseRealTime();

} // namespace
