// One screen update, from a change on the desktop until a libvncclient
// client has decoded it: our encoder (scripted desktop, loopback TCP) against
// libvncserver's server on the same frames, both asked for "zrle copyrect"
// at 32 bits. The viewer keeps libvncclient's default format, 32 bits per
// pixel, depth 24, red at byte 0 (shifts 0/8/16): libvncserver's frame is in
// that format already, ours (0x00RRGGBB) is translated. Painting the scene is
// not timed on either side: the clock runs from the request after the change
// until the viewer has decoded the update. Counters: bytes per update.
#include <rfb/rfb.h>
#include <rfb/rfbclient.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "codec/common/region.h"
#include "codec/server/desktop_driver.h"
#include "codec/server/encoder.h"
#include "codec/testing/fake_desktop_driver.h" // release_when_idle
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
        // libvncserver answers the format and encodings that follow the
        // first request with another full update: read it before timing.
        drain();
    }
    // Reads whatever arrives until the server has been quiet for 300 ms.
    void drain() {
        for (;;) {
            const int n = client->buffered > 0 ? 1 : WaitForMessage(client, 300000);
            if (n == 0) return;
            if (n < 0 || !HandleRFBServerMessage(client)) throw std::runtime_error("viewer: lost");
        }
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

// Frames of the bench's desktop show the scene itself, as a capture into the
// frame's own buffers would, without a copy. The bench changes the scene
// only between updates, while the encoder has nothing to grab.
class shared_frame final : public vask::desktop_frame {
  public:
    explicit shared_frame(const uint8_t* pixels) : pixels_(pixels) {}
    const uint8_t* buffer(int32_t& stride) override {
        stride = frame_size.w * 4;
        return pixels_;
    }

  private:
    const uint8_t* pixels_;
};

class bench_desktop final : public vask::desktop_driver {
  public:
    bench_desktop() : scene_(std::size_t(width) * height) {}

    // ---- the scene (bench thread, not timed) ----
    void paint(const vask::Rect& r, int seed) {
        std::lock_guard<std::mutex> g(lock_);
        for (int32_t y = r.y; y < r.y + r.h; ++y)
            for (int32_t x = r.x; x < r.x + r.w; ++x)
                scene_[std::size_t(y) * width + x] = pattern(x, y, seed);
        changed_.add_rect(r);
    }
    void scroll_up(int32_t dy, uint32_t fill) {
        std::lock_guard<std::mutex> g(lock_);
        std::memmove(scene_.data(), scene_.data() + std::size_t(dy) * width,
                     std::size_t(height - dy) * width * 4);
        std::fill(scene_.end() - std::ptrdiff_t(dy) * width, scene_.end(), fill);
        copied_.add_rect(vask::Rect{0, 0, width, height - dy});
        delta_ = {0, -dy};
        changed_.add_rect(vask::Rect{0, height - dy, width, dy});
    }

    // ---- desktop_driver (encoder thread) ----
    void open_device(const std::string&) override {}
    bool get_info(vask::Rect& rect, vask::PixelFormat* format) override {
        rect = {0, 0, width, height};
        if (format) *format = vask::PixelFormat();
        return true;
    }
    void mouse_event(uint8_t, const vask::Point&) override {}
    void key_event(bool, uint16_t, uint32_t) override {}
    void clipboard_event(const std::string&) override {}
    bool track_pointer() override { return false; }
    tarq::refc_obj<vask::desktop_frame> grab(uint32_t, const vask::Rect&) override {
        std::lock_guard<std::mutex> g(lock_);
        auto frame = tarq::make_refc<shared_frame>(reinterpret_cast<const uint8_t*>(scene_.data()));
        frame->frame_size = {width, height};
        if (copied_.has_rects()) frame->add_copied(copied_, delta_);
        frame->add_changed(changed_);
        changed_.clear();
        copied_.clear();
        return frame;
    }

  private:
    std::mutex lock_;
    std::vector<uint32_t> scene_;
    vask::Region changed_{vask::Rect{0, 0, width, height}};
    vask::Region copied_;
    vask::Point delta_;
};

void run_ours(benchmark::State& state, scene s) {
    auto driver = tarq::make_refc<bench_desktop>();
    driver->paint(vask::Rect{0, 0, width, height}, 0);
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
        state.PauseTiming();
        switch (s) {
        case full_screen:
            driver->paint(vask::Rect{0, 0, width, height}, seed);
            break;
        case typing:
            driver->paint(vask::Rect{20 + 9 * (seed % 200), 40, 8, 14}, seed);
            break;
        case scrolling:
            driver->scroll_up(scroll_rows, 0xf0f0e8);
            break;
        }
        state.ResumeTiming();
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
        // The scene changes in the framebuffer untimed; telling the server
        // what changed is timed, as our grab is.
        state.PauseTiming();
        const int at = seed % 200, x0 = 20 + 9 * at;
        switch (s) {
        case full_screen:
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    put(x, y, pattern(x, y, seed));
            break;
        case typing:
            for (int y = 40; y < 54; ++y)
                for (int x = x0; x < x0 + 8; ++x)
                    put(x, y, pattern(x, y, seed));
            break;
        case scrolling:
            std::memmove(fb.data(), fb.data() + std::size_t(scroll_rows) * width * 4,
                         std::size_t(height - scroll_rows) * width * 4);
            for (int y = height - scroll_rows; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    put(x, y, 0xf0f0e8);
            break;
        }
        state.ResumeTiming();
        switch (s) {
        case full_screen:
            rfbMarkRectAsModified(screen, 0, 0, width, height);
            break;
        case typing:
            rfbMarkRectAsModified(screen, x0, 40, x0 + 8, 54);
            break;
        case scrolling:
            // The pixels were moved above; this only tells the server.
            rfbScheduleCopyRect(screen, 0, 0, width, height - scroll_rows, 0, -scroll_rows);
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
