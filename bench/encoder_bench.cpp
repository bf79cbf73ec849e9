// One screen update, from a change on the desktop until a libvncclient
// client has decoded it: our encoder (scripted desktop, loopback TCP) against
// libvncserver's server on the same frames, both asked for "zrle copyrect"
// at 32 bits. Counters: bytes per update.
#include <rfb/rfb.h>
#include <rfb/rfbclient.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

#include "codec/encoder.h"
#include "codec/testing/fake_desktop_driver.h"
#include "codec/testing/tcp_test_owner.h"

namespace {

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int scroll_rows = 16;

void quiet(const char*, ...) {}

uint32_t pattern(int x, int y, int seed) {
    // Text-like: dark strokes on a light background, shifting with seed.
    const bool ink = ((x / 3 + y / 7 + seed) % 11) < 3 && (y % 18) < 12;
    return ink ? 0x202830u + uint32_t(seed % 16) : 0xf0f0e8u - uint32_t((x + seed) % 32);
}

enum scene { full_screen, typing, scrolling };

// A libvncclient viewer that asks for each update itself.
struct viewer {
    rfbClient* client = nullptr;
    int frames = 0;

    void connect(uint16_t port) {
        if (!std::getenv("VASK_BENCH_LOG")) rfbClientLog = rfbClientErr = quiet;
        client = rfbGetClient(8, 3, 4);
        rfbClientSetClientData(client, reinterpret_cast<void*>(&frame_done), this);
        client->FinishedFrameBufferUpdate = frame_done;
        client->appData.encodingsString = "zrle copyrect";
        client->appData.compressLevel = 6;
        std::free(client->serverHost);
        client->serverHost = strdup("127.0.0.1");
        client->serverPort = port;
        if (!rfbInitClient(client, nullptr, nullptr)) {
            client = nullptr;
            throw std::runtime_error("viewer: cannot connect");
        }
        // The bench asks for each update itself, after the change.
        client->supportedMessages.client2server[rfbFramebufferUpdateRequest / 8] &=
            static_cast<uint8_t>(~(1 << (rfbFramebufferUpdateRequest % 8)));
        wait_frame(); // the first full update
    }
    void request() {
        const char msg[10] = {3,
                              1,
                              0,
                              0,
                              0,
                              0,
                              char(width >> 8),
                              char(width & 255),
                              char(height >> 8),
                              char(height & 255)};
        WriteToRFBServer(client, msg, sizeof msg);
    }
    void wait_frame() {
        const int want = frames + 1;
        while (frames < want) {
            const int n = client->buffered > 0 ? 1 : WaitForMessage(client, 1000000);
            if (n < 0 || (n > 0 && !HandleRFBServerMessage(client)))
                throw std::runtime_error("viewer: lost");
        }
    }
    void close() {
        if (!client) return;
        std::free(client->frameBuffer);
        rfbClientCleanup(client);
        client = nullptr;
    }
    static void frame_done(rfbClient* c) {
        ++static_cast<viewer*>(rfbClientGetClientData(c, reinterpret_cast<void*>(&frame_done)))
              ->frames;
    }
};

void run_ours(benchmark::State& state, scene s) {
    auto driver = tarq::make_refc<vask_test::fake_desktop_driver>(width, height);
    driver->paint(vask::Rect{0, 0, width, height},
                  [](int32_t x, int32_t y) { return pattern(x, y, 0); });
    vask::set_desktop_driver_factory([driver](const tarq::executor_pair&) {
        return tarq::refc_obj<vask::desktop_driver>(driver);
    });
    auto owner = tarq::make_refc<vask_test::tcp_test_owner>();
    auto enc = vask::encoder::create(owner);
    owner->serve(enc);
    viewer v;
    v.connect(owner->port());
    int seed = 1;
    uint64_t bytes = 0;
    for (auto _ : state) {
        switch (s) {
        case full_screen:
            driver->paint(vask::Rect{0, 0, width, height},
                          [seed](int32_t x, int32_t y) { return pattern(x, y, seed); });
            break;
        case typing: {
            const int at = seed % 200;
            driver->paint(vask::Rect{20 + 9 * at, 40, 8, 14},
                          [seed](int32_t x, int32_t y) { return pattern(x, y, seed); });
            break;
        }
        case scrolling:
            driver->scroll_up(scroll_rows, 0xf0f0e8);
            break;
        }
        const uint64_t before = owner->sent();
        v.request();
        v.wait_frame();
        bytes += owner->sent() - before;
        ++seed;
    }
    state.counters["bytes/update"] = benchmark::Counter(double(bytes) / double(state.iterations()));
    v.close();
    owner->finish();
    vask_test::release_when_idle(enc);
    vask::set_desktop_driver_factory(nullptr);
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

rfbClientPtr last_client = nullptr;
rfbNewClientAction on_client(rfbClientPtr cl) {
    last_client = cl;
    return RFB_CLIENT_ACCEPT;
}

void run_libvncserver(benchmark::State& state, scene s) {
    int argc = 0;
    rfbScreenInfoPtr screen = rfbGetScreen(&argc, nullptr, width, height, 8, 3, 4);
    std::vector<uint8_t> fb(std::size_t(width) * height * 4);
    auto put = [&](int x, int y, uint32_t rgb) {
        uint8_t* p = fb.data() + (std::size_t(y) * width + x) * 4; // red at byte 0
        p[0] = uint8_t(rgb >> 16);
        p[1] = uint8_t(rgb >> 8);
        p[2] = uint8_t(rgb);
        p[3] = 0;
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            put(x, y, pattern(x, y, 0));
    screen->frameBuffer = reinterpret_cast<char*>(fb.data());
    screen->port = free_port();
    screen->ipv6port = 0;
    screen->listenInterface = htonl(INADDR_LOOPBACK);
    screen->deferUpdateTime = 0;
    screen->newClientHook = on_client;
    if (!std::getenv("VASK_BENCH_LOG")) rfbLog = rfbErr = quiet;
    rfbInitServer(screen);
    rfbRunEventLoop(screen, 1000, TRUE);
    viewer v;
    v.connect(static_cast<uint16_t>(screen->port));
    int seed = 1;
    uint64_t bytes = 0;
    for (auto _ : state) {
        switch (s) {
        case full_screen:
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    put(x, y, pattern(x, y, seed));
            rfbMarkRectAsModified(screen, 0, 0, width, height);
            break;
        case typing: {
            const int at = seed % 200, x0 = 20 + 9 * at;
            for (int y = 40; y < 54; ++y)
                for (int x = x0; x < x0 + 8; ++x)
                    put(x, y, pattern(x, y, seed));
            rfbMarkRectAsModified(screen, x0, 40, x0 + 8, 54);
            break;
        }
        case scrolling:
            rfbDoCopyRect(screen, 0, 0, width, height - scroll_rows, 0, -scroll_rows);
            for (int y = height - scroll_rows; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    put(x, y, 0xf0f0e8);
            rfbMarkRectAsModified(screen, 0, height - scroll_rows, width, height);
            break;
        }
        const int before = rfbStatGetSentBytes(last_client);
        v.request();
        v.wait_frame();
        bytes += uint64_t(rfbStatGetSentBytes(last_client) - before);
        ++seed;
    }
    state.counters["bytes/update"] = benchmark::Counter(double(bytes) / double(state.iterations()));
    v.close();
    rfbShutdownServer(screen, TRUE);
    rfbScreenCleanup(screen);
}

void bm_ours(benchmark::State& state) {
    run_ours(state, scene(state.range(0)));
}
void bm_libvncserver(benchmark::State& state) {
    run_libvncserver(state, scene(state.range(0)));
}

// 0 full screen, 1 typing, 2 scrolling.
BENCHMARK(bm_ours)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_libvncserver)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
