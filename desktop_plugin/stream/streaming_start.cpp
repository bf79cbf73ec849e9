// The desktop socket's streaming start: this side announces its monitors and
// a new stream, and shares its desktop on it through a stream runner.
#include "codec/common/flags.h"
#include "codec/common/resolution.h"
#include "desktop_plugin/flags.h"
#include "desktop_plugin/session/desktop_socket.h"
#include "desktop_plugin/session/host_state.h"
#include "desktop_plugin/session/packet_values.h"
#include "desktop_plugin/session/socket_notices.h"
#include "desktop_plugin/session/socket_session.h"
#include "desktop_plugin/session/vask_transport.h"
#include "desktop_plugin/stream/monitors_packet.h"
#include "desktop_plugin/stream/stream_runner.h"
#include "foundation/abi/plugin.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "foundation/json/zarnjson.h"
#include "foundation/log/log.h"
#include "foundation/text/url_codec.h"
#include "linux/get_monitors.h"

namespace {

using namespace netbuf_packet;
using options_map = desktop::sink::options_map;

// The tests match log lines by prefix, such as "desktop: streaming_start " and "desktop: rfb
// stream:", so this context's name and those message texts have to change together with them.
constexpr tarq::log_ctx desktop_log("desktop");
constexpr tarq::log_ctx resolution_log("optimize_resolution");

using vask::flags::resolution_v4;
using vask::flags::update_whiteboard_pointer;

// "display_desktop" colours: the receiver picks its quality from them.
constexpr int32_t colour_side = 0, colour_best = 1, colour_default = 2;

// Takes a null handle, so callers can pass the result of a lookup straight in. It swallows
// whatever stop() throws: a failing old runner must not prevent a new start, nor replace the error
// that run_stream is about to rethrow.
void stop_quietly(const tarq::refc_obj<desktop::sink>& sink) {
    if (!sink) return;
    try {
        sink->stop();
    } catch (...) {
        tarq::log_dropped("desktop", "a runner that fails to stop is dropped all the same");
    }
}

// The settings every start hands the runner, read from the session's root node.
std::vector<std::pair<std::string, std::string>> start_settings(desktop::socket_session& session) {
    const std::string clipboard = session.setting("clipboard");
    // One clipboard setting feeds both clipboard ioctls. The "leave_" settings are inverted for
    // the runner: "true" for leave_background gives disable_background=false, and any other text,
    // empty included, gives true.
    std::vector<std::pair<std::string, std::string>> out = {
        {"desktop_driver", session.setting("desktop_driver")},
        {"clipboard_notify", clipboard},
        {"clipboard_accept", clipboard},
        {"disable_background", session.setting("leave_background") == "true" ? "false" : "true"},
        {"disable_effects", session.setting("leave_effects") == "true" ? "false" : "true"},
    };
    // The flag changes just the key that is read, "desktop.whiteboard_timeout" or plain
    // "whiteboard_timeout"; the runner gets the short name either way. A missing or non-string
    // value is left out, not sent as empty text.
    const bool flag_on = update_whiteboard_pointer.enabled();
    for (const char* name : {"whiteboard_timeout", "whiteboard_file"}) {
        const std::string key = flag_on ? std::string("desktop.") + name : std::string(name);
        zarnjson::element v;
        if (desktop::host_state::get(session.root_node(), key, v) &&
            v.kind() == zarnjson::kind_string)
            out.emplace_back(name, v.string_or_empty());
    }
    return out;
}

} // namespace

// Two separate attempts, so a failure to list the monitors still lets the resolutions go out, and
// neither failure stops the start that called this.
void desktop_socket::send_my_monitors() {
    try {
        std::vector<vask_linux::monitor_entry> monitors;
        vask_linux::get_monitors(monitors);
        netbuf packet = desktop::my_monitors_packet(monitors, resolution_v4.enabled());
        // A single monitor is logged as 0: one entry gives 0, two give 2.
        TARQ_LOG(desktop_log, "sending %1% monitors", monitors.size() >= 2 ? monitors.size() : 0);
        send_packet(packet);
    } catch (...) {
        tarq::log_dropped("desktop", "the monitor list is optional");
    }
    if (!resolution_v4.enabled()) return;
    try {
        netbuf packet;
        vask::resolution::get_manager()->query_resolutions().push(packet);
        // The name goes on last because packets are read from the end: the receiver pops the
        // command name first, then its arguments.
        push_string(packet, "my_resolutions");
        send_packet(packet);
    } catch (const tarq::exception& e) {
        TARQ_LOG(resolution_log, "query_all_monitor_resoltuions failed - %1%", e.what());
    }
}

// Returns false when the start is declined and throws when the runner cannot be set up. Both early
// checks come before anything is stopped or sent, so a declined start leaves a running view alone
// and the peer unaware.
bool desktop_socket::start_streaming(const options_map& options) {
    if (session_->setting("stream") != "true") {
        TARQ_LOG(desktop_log, "streaming is disabled");
        return false;
    }
    TARQ_LOG(desktop_log, "streaming_start %1%", tarq::cgi_encode(options, 0));
    if (share_sink(false)) {
        TARQ_LOG(desktop_log, "already streaming");
        return false;
    }
    // A connection shows in one direction at a time.
    stop_quietly(view_sink(true));
    stop_quietly(share_sink(true));
    send_my_monitors();

    // The number used when none is sent to the peer: each end derives it from its own side flag,
    // so a side with the flag set shares on 0 and views 1. With rfb_framing it is replaced below
    // by a fresh number, which then travels in the packet.
    int32_t stream = side_ ? 0 : 1;
    if (!session_->basic_channel) {
        send_text("display_desktop");
    } else {
        netbuf black;
        push_int32(black, 0);
        push_string(black, "res_black_screen");
        send_packet(black);
        if (session_->rfb_framing) stream = next_stream_id();
        auto it = options.find("best_quality");
        // Just the exact text "true" counts. With side_ false, best_quality=true sends colour 1,
        // while "false" or no option sends 2; with side_ true the colour is 0 whatever the option
        // says.
        const bool best = it != options.end() && it->second == "true";
        netbuf display;
        if (session_->rfb_framing) push_int32(display, stream);
        push_int32(display, side_ ? colour_side : best ? colour_best : colour_default);
        push_string(display, "display_desktop");
        send_packet(display);
    }
    // By now the peer has been told of the stream, so run_stream must either get it running or see
    // to its close; holders of the callback hear of it only after success.
    if (!run_stream(stream, options)) return false;
    TARQ_LOG(desktop_log, "rfb stream:%1%", stream);
    announce_stream(options);
    return true;
}

// Other holders of the connection's stream callback learn of the start.
void desktop_socket::announce_stream(const options_map& options) {
    plugin_abi::host_ifc* h = plugin::host();
    if (stream_callback_name_.empty() || !h) return;
    netbuf packet;
    desktop::string_map_to_netbuf(packet, options);
    push_string(packet, "stream");
    h->invoke_callback(tarq_abi::string_ops(), &stream_callback_name_, packet.handle());
}

// The peer was told of the stream: a failure from here on tells it the stream closed.
// False when the socket closed first: the runner is stopped without starting.
bool desktop_socket::run_stream(int32_t stream, const options_map& options) {
    // Both handles live outside the try block so that the catch can tell from them how far the
    // setup got and who has to report the close.
    tarq::refc_obj<vask_transport> transport;
    tarq::refc_obj<desktop::sink> sink;
    try {
        transport = create_transport(stream, true);
        sink = desktop::stream_runner::create(session_, transport);
        sink->options = options;
        if (!add_stream(stream, sink, true)) return false;
        // Session settings go in first and the caller's options after them, so an option of the
        // same name arrives later. best_quality is held back: it has already reached the peer as
        // the colour in "display_desktop".
        for (const auto& [name, value] : start_settings(*session_))
            sink->ioctl(name, value);
        for (const auto& [name, value] : options)
            if (name != "best_quality") sink->ioctl(name, value);
        sink->start();
        return true;
    } catch (...) {
        // With a sink, it is taken out of the socket's table before being stopped, so a lookup by
        // number no longer finds it. With just a transport, closing that is enough; with neither,
        // the closing packet is sent directly.
        if (sink) {
            // The encoder's close closes the transport, which tells the peer.
            sink_of(stream, true);
            stop_quietly(sink);
        } else if (transport) {
            transport->close();
        } else {
            send_connection_closed(stream);
        }
        // The original error goes on to the caller, once the peer's side is settled.
        throw;
    }
}

void desktop_socket::handle_streaming_request_response(const zarnjson::element& reply) {
    options_map answer;
    desktop::host_state::element_to_string_map(reply, answer);
    auto action = answer.find("action");
    // Only an explicit consent shares this desktop.
    if (action != answer.end() && action->second == "continue") {
        // What remains in the answer becomes the stream's options, and those are passed to the
        // runner as ioctls, so "action" has to go first.
        answer.erase(action);
        try {
            start_streaming(answer);
        } catch (const tarq::exception& e) {
            TARQ_LOG(desktop_log, "streaming_start failed: %1%", e.what());
        }
        return;
    }
    // A "cancel" is shown to the user; a missing or unknown action is merely logged, and neither
    // starts anything.
    if (action != answer.end() && action->second == "cancel") {
        desktop::notify(*session_, "request for desktop sharing has been denied");
        return;
    }
    TARQ_LOG(desktop_log, "streaming request not granted");
}
