// bench_screen_e2e's yardstick viewer: libvncclient asking for "copyrect
// zrle" in its default 32-bit format, reporting each finished update.
//   bench_screen_e2e_view_vnc <port>   (reports on descriptor 3)
#include <linux/tcp.h>
#include <netinet/in.h>
#include <rfb/rfbclient.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>

#include <cstdlib>

#include "bench/screen_e2e_report.h"

namespace {

using namespace screen_e2e;

void quiet(const char*, ...) {}

uint64_t socket_bytes_received(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    return info.tcpi_bytes_received;
}

void frame_done(rfbClient* client) {
    const uint8_t* p = client->frameBuffer +
                       (static_cast<size_t>(marker_probe_y) * static_cast<size_t>(client->width) +
                        marker_probe_x) *
                           4;
    // libvncclient's default format: red in byte 0, green in 1, blue in 2.
    report_frame(static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2],
                 socket_bytes_received(client->sock));
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    signal(SIGPIPE, SIG_IGN);
    rfbClientLog = quiet;
    rfbClient* client = nullptr;
    // x11vnc may not listen yet.
    for (int i = 0; i < 100; ++i) {
        client = rfbGetClient(8, 3, 4);
        client->serverHost = strdup("127.0.0.1");
        client->serverPort = std::atoi(argv[1]);
        client->appData.encodingsString = "copyrect zrle";
        client->FinishedFrameBufferUpdate = frame_done;
        if (rfbInitClient(client, nullptr, nullptr)) break; // frees the client on failure
        client = nullptr;
        usleep(100000);
    }
    if (!client) return 1;
    for (;;) {
        const int n = WaitForMessage(client, 100000);
        if (n < 0 || (n > 0 && !HandleRFBServerMessage(client))) break;
    }
    rfbClientCleanup(client);
    return 1;
}
