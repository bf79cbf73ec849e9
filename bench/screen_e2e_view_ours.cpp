// bench_screen_e2e's viewer of our path: a viewing stand-in host session of
// the plug-in (preset "ZRLE_24"), reporting each presented full-size frame.
//   bench_screen_e2e_view_ours <port>   (reports on descriptor 3)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/screen_e2e_report.h"
#include "foundation/abi/runtime.h"
#include "host/demo_run.h"
#include "host/host_session.h"
#include "host/image_frames.h"
#include "host/stand_in_host.h"
#include "host/tcp_link.h"

using namespace screen_e2e;

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (!tarq::startup(nullptr)) return 1;
    // Log lines only counted, as a demo host without a log file keeps none,
    // so that the process's memory is the plug-in's.
    host::host_options ho;
    ho.keep_log = false;
    host::stand_in_host h(ho);
    std::string error;
    if (h.load(SCREENRELAY_SO, &error) != 0 || h.session_types().empty()) {
        std::fprintf(stderr, "cannot load the plug-in: %s\n", error.c_str());
        return 1;
    }
    host::session_options o;
    o.operator_side = true;
    o.connection_id = "demo";
    o.keep_outbox = false;
    o.keep_recordings = false;
    auto session = host::host_session::create(h.session_types()[0].factory, o);
    host::demo_options view;
    view.view = true;
    host::prepare_demo_session(*session.get(), view);
    host::host_session* s = session.get();
    session->set_present_hook([s](const std::string&, stand_in::memory_frame& f) {
        const tarq_abi::frame_size size = f.size();
        if (size.w < width || size.h < height) return;
        report_frame(f.pixel(marker_probe_x, marker_probe_y) & 0xffffff, s->bytes_received());
    });
    const int fd = host::connect_loopback(static_cast<uint16_t>(std::atoi(argv[1])));
    auto link =
        std::make_shared<host::tcp_link>(fd, *session.get(), session->plugin()->local_version());
    session->set_peer(link);
    session->open_socket();
    session->connect();
    // Runs until the benchmark ends it.
    for (;;)
        pause();
}
