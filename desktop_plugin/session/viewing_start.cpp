// Viewing the peer's desktop: the stream it announces becomes a view runner
// behind a recorder, unless this side shares; and the end of a stream, which
// restarts this side's sharing when the stream was stopped for a restart.
#include "desktop_plugin/flags.h"
#include "desktop_plugin/session/desktop_socket.h"
#include "desktop_plugin/session/socket_notices.h"
#include "desktop_plugin/session/socket_session.h"
#include "desktop_plugin/session/vask_transport.h"
#include "desktop_plugin/view/view_runner.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "foundation/log/log.h"

namespace {

using namespace netbuf_packet;

constexpr tarq::log_ctx cmd_log("handle_cmds");
constexpr tarq::log_ctx desktop_log("desktop");

// The sender's colour choice in "display_desktop".
constexpr int32_t colour_best_quality = 1, colour_high_speed = 2;

// A command's optional trailing stream number: a peer without per-stream framing
// sends none, which is no failure. A number that does not parse still falls back.
bool pop_stream_number(netbuf& args, int32_t& stream) {
    if (args.empty()) return false;
    try {
        int32_t n = stream;
        pop_int32(args, n);
        stream = n;
        return true;
    } catch (...) {
        tarq::log_dropped("desktop", "a malformed stream number: the command's default stream");
        return false;
    }
}

void stop_quietly(const tarq::refc_obj<desktop::sink>& sink) {
    try {
        if (sink) sink->stop();
    } catch (...) {
        tarq::log_dropped("desktop", "a runner that fails to stop is dropped all the same");
    }
}

} // namespace

void desktop_socket::display_desktop(netbuf& args) {
    int32_t colour = 0;
    pop_int32(args, colour);
    TARQ_LOG(cmd_log, "receiving color: %1%", colour);
    // A sharing side without per-stream framing numbers its stream 1 minus its side flag.
    int32_t stream = side_ ? 1 : 0;
    if (pop_stream_number(args, stream)) TARQ_LOG(cmd_log, "receiving stream: %1%", stream);

    // A connection shows in one direction at a time.
    if (share_sink(false)) {
        send_connection_closed(stream);
        return;
    }
    if (session_->setting("view") != "true") {
        TARQ_LOG(cmd_log, "view disabled");
        send_connection_closed(stream);
        return;
    }
    try {
        stop_quietly(view_sink(true));
    } catch (...) {
        tarq::log_dropped("desktop", "the viewed stream is replaced either way");
    }
    try {
        stop_quietly(share_sink(true));
    } catch (...) {
        tarq::log_dropped("desktop", "the shared stream is replaced either way");
    }

    auto transport = create_transport(stream, false);
    auto runner = view_runner::create(session_, transport, &monitor_shortcuts_);
    reset_input_settings(runner.get());
    runner->ioctl("direct_keys", session_->setting("direct_keys"));
    runner->ioctl("quality", session_->setting("view_quality"));
    if ((colour == colour_best_quality || colour == colour_high_speed) &&
        (!desktop::flags::best_quality_default.enabled() || side_))
        runner->ioctl("quality", colour == colour_best_quality ? "best_quality" : "high_speed");

    // A socket closed meanwhile has stopped the runner: it never starts.
    if (!add_stream(stream, create_recorded_sink(runner), false)) return;
    runner->start();
    if (side_) desktop::notify(*session_, "started desktop viewing.");
}

void desktop_socket::connection_closed(const std::string& name, netbuf& args) {
    int32_t stream = name == "desk_connection_closed_1" ? 1 : 0;
    pop_stream_number(args, stream);
    // None is left when our own runner closed the stream first.
    stop_quietly(sink_of(stream, true));
    bool restart = false;
    desktop::sink::options_map options;
    {
        tarq::lock_guard g(session_->mutex());
        if (restart_stream_id_ >= 0) {
            restart = stream == restart_stream_id_;
            options.swap(saved_options_);
            restart_stream_id_ = -1;
        }
    }
    if (!restart) return;
    TARQ_LOG(desktop_log, "restarting stream");
    start_streaming(options);
}

// Step one of the restart handshake: the peer's view of the stopped stream
// ends, its close comes back, and then sharing starts with the saved options.
void desktop_socket::signal_restart_view() {
    tarq::refc_obj<desktop::sink> sink;
    {
        tarq::lock_guard g(session_->mutex());
        auto it = streams_.find(shared_stream_);
        if (shared_stream_ < 0 || it == streams_.end()) return;
        sink = it->second;
        restart_stream_id_ = shared_stream_;
    }
    TARQ_LOG(desktop_log, "signaling restart ...");
    send_name_packet("restart_streaming_view");
    sink->stop();
}
