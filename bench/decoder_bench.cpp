// Replays a recorded 1920x1080 ZRLE session of Xvnc through vask::decoder and
// through libvncclient. The session is recorded once per run: the decoder
// views a private Xvnc while xsetroot repaints the root window.
#include <benchmark/benchmark.h>

#include <rfb/rfbclient.h>

#include <atomic>
#include <cstdarg>
#include <string>
#include <thread>

#include "codec/client/decoder.h"
#include "codec/testing/decoder_fixture.h"
#include "codec/testing/xvnc_server.h"
#include "foundation/testing/eventually.h"

namespace {

using namespace vask_test;

// recorded() captures one live session as raw server bytes plus the number of frames our decoder
// presented from them. Both benchmarks replay those same bytes and hand their totals to report(),
// so their figures are directly comparable. When the recording fails the bytes stay empty, and
// both benchmarks skip with an error.
constexpr int repaint_count = 24;
constexpr std::size_t chunk_bytes = 65536;

// Forwards the decoder's bytes to the server.
class socket_owner final : public recording_owner {
  public:
    // Set before the viewer is created, since send() writes to it.
    int fd = -1;
    void send(netbuf& data) override { send_all(fd, data.to_string()); }
};

struct session {
    std::string bytes;
    int frames = 0;
};

// The function-local static records on the first call, which both benchmarks make before their
// timed loop and before sampling CPU time.
const session& recorded() {
    static const session s = [] {
        session out;
        if (!have_program("Xvnc") || !have_program("xsetroot")) return out;
        xvnc_server server("1920x1080", 50);
        const int fd = server.connect_client();
        if (fd < 0) return out;
        auto owner = tarq::make_refc<socket_owner>();
        owner->fd = fd;
        auto d = standard_viewer(owner.raw());
        std::atomic<bool> reading{true};
        std::thread reader([&] {
            char chunk[chunk_bytes];
            // Ends when the peer closes, on an error, or after the shutdown below. The raw bytes
            // are saved first, then fed to the live decoder, whose replies keep the session going.
            for (ssize_t n; reading && (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) {
                out.bytes.append(chunk, static_cast<std::size_t>(n));
                netbuf nb;
                nb.append_bytes(chunk, static_cast<std::size_t>(n));
                d->received(nb);
            }
        });
        // Gives 0 while there is no frame yet, so it can be called from the start.
        auto presents = [&] {
            auto frame = owner->frame(0);
            return frame ? frame->presents() : 0;
        };
        for (int i = 0; i < repaint_count; ++i) {
            // Sampled before the repaint, so an update that arrives quickly is not missed. Waiting
            // for it gives each repaint its own update where possible; after 2 seconds the loop
            // moves on regardless.
            const int before = presents();
            // The modulo binds before the addition, so the number stays between 100000 and 899999
            // and has the six digits a colour needs: i = 1 gives #137111, i = 23 gives #153553.
            const std::string fg = "#" + std::to_string(100000 + i * 37111 % 800000);
            run_quiet({"xsetroot", "-display", server.display(), "-mod", std::to_string(3 + i % 13),
                       std::to_string(2 + i % 7), "-fg", fg, "-bg", i % 2 ? "#203040" : "#e0d0c0"});
            tarq_test::eventually([&] { return presents() != before; }, std::chrono::seconds(2));
        }
        // Lets trailing bytes of the last update arrive before reading stops.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        reading = false;
        // Wakes a reader blocked in recv, which clearing the flag alone would not do. The join
        // must come before close, so the descriptor is not closed under the reader, and before out
        // is returned.
        shutdown(fd, SHUT_RDWR);
        reader.join();
        close(fd);
        d->stop();
        owner->wait_until([&] { return owner->closes > 0; });
        out.frames = presents();
        return out;
    }();
    return s;
}

// CPU time of the whole process: the decoder works on the codec pool, not the timing thread.
double process_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

void report(benchmark::State& state, const session& s, double cpu_us) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(s.bytes.size()));
    // The invariant rate multiplies the frames of one replay by the iteration count before
    // dividing by the elapsed time.
    state.counters["frames_per_s"] = benchmark::Counter(
        static_cast<double>(s.frames), benchmark::Counter::kIsIterationInvariantRate);
    // Averaged over all replays: 1000000 us for 10 iterations of 25 frames gives 4000. The max
    // avoids dividing by zero when no frame was presented.
    state.counters["cpu_us_per_frame"] =
        cpu_us / static_cast<double>(state.iterations() * std::max(s.frames, 1));
    state.counters["frames"] = s.frames;
    state.counters["session_kB"] = static_cast<double>(s.bytes.size()) / 1000.0;
}

void BM_vask_decoder(benchmark::State& state) {
    const session& s = recorded();
    if (s.bytes.empty()) {
        state.SkipWithError("Xvnc is not installed");
        return;
    }
    const double cpu_start = process_cpu_us();
    for (auto _ : state) {
        auto owner = tarq::make_refc<recording_owner>();
        auto d = vask::decoder::create(tarq::refc_obj<vask::decoder::transport>(owner.raw()));
        d->set_quality("ZRLE_24");
        for (std::size_t at = 0; at < s.bytes.size(); at += chunk_bytes) {
            netbuf nb;
            // The last chunk is usually shorter than chunk_bytes.
            nb.append_bytes(s.bytes.data() + at, std::min(chunk_bytes, s.bytes.size() - at));
            d->received(nb);
        }
        owner->sync(*d);
        d->stop();
        owner->wait_until([&] { return owner->closes > 0; });
    }
    report(state, s, process_cpu_us() - cpu_start);
}

void quiet(const char*, ...) {}

// Incremented by the callback while HandleRFBServerMessage runs on the benchmark's own thread, so
// it needs no lock; reset for each replay.
int vnc_updates = 0;
void count_update(rfbClient*) {
    ++vnc_updates;
}

void BM_libvncclient(benchmark::State& state) {
    const session& s = recorded();
    if (s.bytes.empty()) {
        state.SkipWithError("Xvnc is not installed");
        return;
    }
    if (!getenv("VASK_BENCH_VNC_LOG")) rfbClientLog = rfbClientErr = quiet;
    const double cpu_start = process_cpu_us();
    for (auto _ : state) {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        // Sending needs its own thread: a session larger than the socket buffer would block
        // send_all until the client reads. Shutting down the write side then gives the client an
        // end of stream.
        std::thread server([&] {
            send_all(fds[1], s.bytes);
            shutdown(fds[1], SHUT_WR);
        });
        rfbClient* client = rfbGetClient(8, 3, 4);
        client->sock = fds[0];
        client->appData.encodingsString = "zrle copyrect";
        client->FinishedFrameBufferUpdate = count_update;
        vnc_updates = 0;
        bool ok = InitialiseRFBConnection(client);
        if (ok) {
            // What rfbInitConnection would do after connecting.
            client->width = client->si.framebufferWidth;
            client->height = client->si.framebufferHeight;
            ok = client->MallocFrameBuffer(client) && SetFormatAndEncodings(client);
        }
        // Returns false at the end of the stream as well as on an error, so the loop's end says
        // nothing about success; the update count below decides that.
        while (ok && HandleRFBServerMessage(client)) {
        }
        server.join();
        close(fds[1]);
        rfbClientCleanup(client); // closes fds[0]
        if (getenv("VASK_BENCH_VNC_LOG"))
            fprintf(stderr, "updates %d of %d\n", vnc_updates, s.frames);
        // Fewer updates than our decoder presented means part of the session was not decoded, and
        // its timing would not be comparable.
        if (vnc_updates < s.frames) {
            state.SkipWithError("libvncclient did not decode the session");
            return;
        }
    }
    report(state, s, process_cpu_us() - cpu_start);
}

// Wall time is used because decoding happens partly or wholly off the timing thread, whose own CPU
// time would understate the cost.
BENCHMARK(BM_vask_decoder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_libvncclient)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
