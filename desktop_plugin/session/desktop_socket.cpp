/*
 * Carries one desktop connection: takes buffers from the host, sorts them into stream bytes and
 * commands, and keeps the map of running streams with the ids of the viewed and the shared one.
 * Stream bytes go to the sink the map holds for their id, commands to an exchangeable handler that
 * works back on this socket. The session's mutex guards the map, its ids and closed_, and is not
 * held while a sink or handler is called. create registers the socket with the host; close undoes
 * that, empties the map and stops the sinks.
 */
#include "desktop_plugin/session/desktop_socket.h"

#include <atomic>
#include <mutex>

#include "codec/client/decoder.h"
#include "codec/common/flags.h"
#include "codec/common/quality_presets.h"
#include "desktop_plugin/flags.h"
#include "desktop_plugin/session/channel_framing.h"
#include "desktop_plugin/session/command_handler.h"
#include "desktop_plugin/session/host_state.h"
#include "desktop_plugin/session/options_state_callback.h"
#include "desktop_plugin/session/packet_values.h"
#include "desktop_plugin/session/restart_watcher.h"
#include "desktop_plugin/session/socket_session.h"
#include "desktop_plugin/session/vask_rec.h"
#include "desktop_plugin/session/vask_transport.h"
#include "foundation/abi/host_session_ifc.h"
#include "foundation/base/clock.h"
#include "foundation/io/packet.h"
#include "foundation/log/log.h"
#include "foundation/task/scheduler_pool.h"
#include "foundation/task/task.h"
#include "foundation/task/timed_task.h"
#include "linux/clipboard_driver_factory.h"
#include "linux/whiteboard_pointer_image.h"

namespace {

using desktop::host_state::get_as_string;
using namespace netbuf_packet;

constexpr tarq::log_ctx desktop_log("desktop");
constexpr tarq::log_ctx fwd_log("fwd_cmd");

const std::string rec_init = "rec.init";
constexpr int32_t first_framed_version = 10;

// Own shared streams of every socket of the process are numbered from one counter.
std::atomic<int32_t> own_stream_counter{0};

void log_failure(const tarq::log_ctx& ctx, const char* what, const std::string& text) {
    TARQ_LOG(ctx, "%1%: %2%", what, text);
}

} // namespace

// ---- construction -------------------------------------------------------------

desktop_socket::desktop_socket(tarq::refc_obj<desktop::socket_session> session,
                               int32_t peer_version)
    : caps_(&session->caps()), session_(std::move(session)),
      options_(tarq::make_refc<options_state_callback>(this)), queue_(tarq::scheduler_pool()),
      commands_(desktop::make_socket_command_handler()) {
    // Without a connection id the name stays empty, and then no stream callback is registered,
    // matched or removed.
    if (!session_->connection_id().empty())
        stream_callback_name_ = session_->connection_id() + ".desktop.stream";
    if (auto s = session_->host_session()) side_ = s->side() != 0;

    zarnjson::element presets;
    auto& list = presets.make_array();
    std::vector<std::map<std::string, std::string>> known;
    vask::list_quality_presets(known);
    for (const auto& p : known) {
        zarnjson::element item;
        auto& members = item.make_object();
        for (const char* key : {"id", "text"}) {
            auto it = p.find(key);
            // A preset that lacks one of the two keys gets an empty text, so that each item has
            // both members.
            members[key].make_string() = it == p.end() ? "" : it->second;
        }
        list.push_back(std::move(item));
    }
    desktop::host_state::set(session_->desktop_node(), "local.view_quality", presets);
    // The starting value; the peer's WhiteboardTimeout= command overwrites it.
    desktop::host_state::set_number(session_->desktop_node(), "whiteboard_timeout", 10);
    if (peer_version >= first_framed_version) TARQ_LOG(desktop_log, "will receive ready state");
}

tarq::refc_obj<desktop_socket>
desktop_socket::create(tarq::refc_obj<desktop::socket_session> session, int32_t peer_version) {
    // The socket is held by a counted reference before the host sees it. Otherwise a reference
    // taken and dropped during registration would be the last one and delete it.
    tarq::refc_obj<desktop_socket> s(new desktop_socket(std::move(session), peer_version));
    s->register_with_host();
    return s;
}

// After construction: the host takes references to the socket here.
void desktop_socket::register_with_host() {
    if (session_->desktop_node()) {
        options_->set_node(session_->desktop_node());
        std::vector<const char*> names = {
            "request",      "stream",     "admin_enable",     "restart_enable",
            "restart_stop", "req_reboot", "req_black_screen", "set_whiteboard_timeout"};
        if (vask::flags::resolution_v4.enabled())
            names.insert(names.end(), {"query_resolutions", "query_resolutions.check",
                                       "change_resolution", "change_resolution.check",
                                       "query_resolutions.local", "calculate_optimal_resolution"});
        if (desktop::flags::shortcut_hot_reload.enabled()) names.push_back("reset_input_settings");
        for (const char* n : names)
            options_->subscribe(n);
    }
    if (desktop::flags::resolution_metrics.enabled() && vask::flags::resolution_v4.enabled() &&
        !side_) {
        // Codes 5 and 6 depend on their settings while 7 is recorded each time, so one socket
        // records between one and three of them.
        if (session_->setting("optimize_resolution") == "true")
            desktop::record_optimize_resolution(5);
        if (get_as_string(session_->root_node(), "customization.open_resolution_dialog") == "true")
            desktop::record_optimize_resolution(6);
        desktop::record_optimize_resolution(7);
    }
    // The last argument is the switch: 1 registers the callback here, 0 in close removes it, with
    // the same name and pointer.
    if (auto s = session_->host_session())
        s->session_callback(tarq_abi::string_ops(), &rec_init, this, 1);
    if (!stream_callback_name_.empty())
        if (plugin_abi::host_ifc* h = plugin::host())
            h->register_callback(tarq_abi::string_ops(), &stream_callback_name_, this, 1);
    desktop::record_desktop_event(1);
}

desktop_socket::~desktop_socket() = default;

void desktop_socket::set_command_handler(tarq::refc_obj<desktop::command_handler> handler) {
    tarq::lock_guard g(session_->mutex());
    // A command already under way keeps the old handler, because handle_command and
    // receive_forwarded copy the reference under this mutex.
    commands_ = std::move(handler);
}

int32_t desktop_socket::viewed_stream() const {
    tarq::lock_guard g(session_->mutex());
    return viewed_stream_;
}

int32_t desktop_socket::shared_stream() const {
    tarq::lock_guard g(session_->mutex());
    return shared_stream_;
}

// ---- receiving ------------------------------------------------------------------

int32_t desktop_socket::receive(netbuf_handle handle) {
    try {
        netbuf data(handle, true);
        // unframe takes the tags off the end, so data is left with the stream's bytes, or with a
        // command whose name is last. A dropped buffer matches neither branch below.
        const auto r =
            desktop::framing::unframe(data, session_->rfb_framing, session_->basic_channel);
        if (r.kind == desktop::framing::received::stream_bytes)
            dispatch_stream(r.has_id ? r.stream : untagged_stream(), data);
        else if (r.kind == desktop::framing::received::command)
            handle_command(data);
    } catch (...) {
        tarq::log_dropped(
            "desktop", "a buffer that does not parse, or a failing runner: the connection stays");
    }
    return 0;
}

int32_t desktop_socket::receive_forwarded(netbuf_handle handle) {
    // Declared outside the try so that the catch blocks can log it; it is empty when the name
    // itself did not parse.
    std::string name;
    try {
        netbuf packet(handle, true);
        pop_string(packet, name);
        tarq::refc_obj<desktop::command_handler> h;
        {
            tarq::lock_guard g(session_->mutex());
            // The mutex is held for this copy only. The handler calls methods that take it
            // themselves, such as share_sink, and the copy keeps the handler alive if it is
            // replaced meanwhile.
            h = commands_;
        }
        h->handle(*this, name, packet);
    } catch (const tarq::exception& e) {
        // The arguments may carry a password: only the name is logged.
        TARQ_LOG(fwd_log, "err: %1% in command '%2%'", e.what(), name);
    } catch (...) {
        TARQ_LOG(fwd_log, "err: unknown failure in command '%1%'", name);
    }
    return 0;
}

void desktop_socket::handle_command(netbuf& packet) {
    std::string name;
    pop_string(packet, name);
    tarq::refc_obj<desktop::command_handler> h;
    {
        tarq::lock_guard g(session_->mutex());
        h = commands_;
    }
    h->handle(*this, name, packet);
}

// A peer without per-stream framing names no stream; a connection carries one
// stream at a time, so its bytes belong to the one in the map.
int32_t desktop_socket::untagged_stream() const {
    tarq::lock_guard g(session_->mutex());
    // With stream 3 alone in the map the bytes go to 3. An empty map, or one with several streams,
    // gives 0, which dispatch_stream then looks up like an id.
    return streams_.size() == 1 ? streams_.begin()->first : 0;
}

void desktop_socket::dispatch_stream(int32_t stream, netbuf& data) {
    // The counted reference keeps the sink alive through received, even if close empties the map
    // in the meantime.
    auto sink = sink_of(stream, false);
    if (!sink) {
        TARQ_LOG(desktop_log, "unknown stream:%1%, size:%2%", stream, data.size());
        return;
    }
    sink->received(data);
}

// ---- the stream map ---------------------------------------------------------------

tarq::refc_obj<desktop::sink> desktop_socket::sink_of(int32_t stream, bool remove) {
    // Gives null for an unknown stream. With remove, the caller takes the sink over, still
    // running, and a viewed or shared id that named it goes back to -1.
    tarq::lock_guard g(session_->mutex());
    auto it = streams_.find(stream);
    tarq::refc_obj<desktop::sink> sink = it == streams_.end() ? nullptr : it->second;
    if (!remove) return sink;
    if (it != streams_.end()) streams_.erase(it);
    if (stream == viewed_stream_) viewed_stream_ = -1;
    if (stream == shared_stream_) {
        shared_stream_ = -1;
        if (stream == restart_stream_id_ && sink) {
            desktop::sink::options_map options;
            {
                // A shared stream that is to restart leaves its options in saved_options_. The
                // mutex is open during update_options, so the sink may call this socket; the entry
                // and the ids are changed before that, so other threads find the map and ids in
                // agreement.
                tarq::unlock_guard u(g);
                sink->update_options(options);
            }
            saved_options_ = std::move(options);
        }
    }
    return sink;
}

tarq::refc_obj<desktop::sink> desktop_socket::view_sink(bool remove) {
    return sink_of(viewed_stream(), remove);
}

tarq::refc_obj<desktop::sink> desktop_socket::share_sink(bool remove) {
    return sink_of(shared_stream(), remove);
}

bool desktop_socket::add_stream(int32_t stream, tarq::refc_obj<desktop::sink> sink, bool shared) {
    {
        // closed_ is tested under the mutex close sets it with. A stream therefore either enters
        // the map in time for close to take it out and stop it, or is stopped below and reported
        // with false.
        tarq::lock_guard g(session_->mutex());
        if (!closed_) {
            streams_[stream] = std::move(sink);
            (shared ? shared_stream_ : viewed_stream_) = stream;
            return true;
        }
    }
    // A stream that finished starting after close took the others out stops as they did.
    try {
        // sink is still valid here: it is moved from only on the path that returned true.
        sink->stop();
    } catch (const tarq::exception& e) {
        log_failure(desktop_log, "stop", e.what());
    }
    return false;
}

int32_t desktop_socket::next_stream_id() {
    const int32_t base = side_ ? 0 : 1;
    if (!session_->rfb_framing) return base;
    // Without framing the id is fixed: 0 with side_ set, otherwise 1. With framing the counter
    // gives 0, 2, 4, so the ids are 2, 4, 6 or 3, 5, 7. The parity keeps two ends whose side_
    // differs from choosing the same id.
    return base + own_stream_counter.fetch_add(2) + 2;
}

tarq::refc_obj<desktop_socket::vask_transport> desktop_socket::create_transport(int32_t stream,
                                                                                bool shared) {
    auto host_session = session_->host_session();
    tarq::refc_obj<desktop_socket> self(this);
    if (shared) return tarq::make_refc<vask_transport_rec_fwd>(self, stream, host_session.get());
    return tarq::make_refc<vask_transport_rec_rev>(self, stream, host_session.get());
}

tarq::refc_obj<desktop::sink>
desktop_socket::create_recorded_sink(tarq::refc_obj<desktop::sink> runner) {
    auto host_session = session_->host_session();
    return tarq::make_refc<vask_sink_rec>(std::move(runner), host_session.get());
}

void desktop_socket::ioctl_shared_stream(const std::string& name, const std::string& value) {
    // The sink is chosen now, not when the task runs: the task holds a reference to this one, and
    // a stream shared later does not get the request.
    auto sink = share_sink(false);
    if (!sink) return;
    // Nobody reads the result; a failure only reaches the log.
    try {
        tarq::post_task(desktop_log, tarq::scheduler_pool(),
                        [sink, name, value] { return sink->ioctl(name, value); });
    } catch (const tarq::exception& e) {
        log_failure(desktop_log, "ioctl", e.what());
    }
}

// ---- sending ----------------------------------------------------------------------

void desktop_socket::send_packet(netbuf& packet) {
    session_->send_command(packet);
}

void desktop_socket::send_text(const std::string& name) {
    session_->send_text_command(name);
}

void desktop_socket::send_name_packet(const std::string& name) {
    netbuf packet;
    push_string(packet, name);
    send_packet(packet);
}

void desktop_socket::send_handle(const std::string& command, const std::string& name, bool value) {
    session_->send_handle(command, name, value);
}

void desktop_socket::send_remote_stream_state(int32_t count) {
    session_->send_remote_stream_state(count);
}

void desktop_socket::send_connection_closed(int32_t stream) {
    if (session_->rfb_framing) {
        netbuf packet;
        // The receiver pops from the end, so the id goes in first and the name last. For stream 3
        // the packet is 3, then "desk_connection_closed_0"; the suffix stays the same because the
        // id travels separately.
        push_int32(packet, stream);
        push_string(packet, "desk_connection_closed_0");
        send_packet(packet);
    } else {
        // Without framing the suffix alone carries the id: stream 1 sends the name ending in _1,
        // stream 0 the one ending in _0.
        send_text(stream != 0 ? "desk_connection_closed_1" : "desk_connection_closed_0");
    }
}

void desktop_socket::send_show_desktop(bool control) {
    if (control) {
        send_name_packet("show_desktop_control");
    } else {
        send_text("show_desktop");
    }
}

// ---- close --------------------------------------------------------------------------

void desktop_socket::close() {
    // References to the socket are given up below; this one keeps the object alive until the
    // method ends.
    tarq::refc_obj<desktop_socket> self(this);
    try {
        start_.set_exception(tarq::exception("release"));
    } catch (...) {
        tarq::log_dropped("desktop", "failing the start future is best effort; close goes on");
    }
    plugin_abi::host_ifc* h = plugin::host();
    if (!stream_callback_name_.empty() && h)
        h->register_callback(tarq_abi::string_ops(), &stream_callback_name_, this, 0);
    // Here, not on the queue: the host may end the session and its nodes once close returns.
    // The watcher holds the socket as well, so it goes with the connection.
    drop_restart_watcher(true);
    if (auto s = session_->host_session())
        s->session_callback(tarq_abi::string_ops(), &rec_init, this, 0);
    std::map<int32_t, tarq::refc_obj<desktop::sink>> streams;
    bool clipboard_used;
    {
        tarq::lock_guard g(session_->mutex());
        // The whole map is taken out under the lock, so the stops below run without it, and a stop
        // that calls back into the socket finds an empty map.
        streams.swap(streams_);
        closed_ = true;
        viewed_stream_ = shared_stream_ = -1;
        running_ = true; // a queued connected-and-running step does nothing now
        clipboard_used = session_->clipboard_used_view || session_->clipboard_used_stream;
    }
    if (desktop::flags::clear_clipboard_at_end.enabled() && clipboard_used) {
        try {
            vask::clear_clipboard();
        } catch (...) {
            tarq::log_dropped("desktop", "clearing the clipboard at the end is best effort");
        }
    }
    // Comes after the removal of the session callback, which still needs the host session.
    session_->drop_host_objects();
    for (auto& [id, sink] : streams) {
        // One try per sink, so that a failing stop does not leave the remaining streams running.
        try {
            sink->stop();
        } catch (const tarq::exception& e) {
            log_failure(desktop_log, "stop", e.what());
        }
    }
    try {
        options_->unsubscribe_all();
    } catch (...) {
        tarq::log_dropped("desktop", "the host may have dropped the node already; close goes on");
    }
    // options_ is counted on its own and may outlive the socket whose pointer the constructor gave
    // it, so that link is cut here.
    options_->forget_socket();
}

// ---- connection start ---------------------------------------------------------------

void desktop_socket::connected() {
    {
        tarq::lock_guard g(session_->mutex());
        if (running_) return;
    }
    constexpr int64_t start_delay_ms = 200;
    tarq::fut<int> delay;
    // Waits on a timer future, so the host thread is not blocked for the 200 ms. A "ready" command
    // from the peer can bring the same step forward; running_ marks that it is done.
    tarq::timer_future(delay, tarq::relative_time() + start_delay_ms, nullptr);
    tarq::refc_obj<desktop_socket> self(this);
    tarq::start_xtask(queue_.pair(), delay,
                      [self](tarq::fut<int>) { self->connected_and_running(); });
}

void desktop_socket::complete_start() {
    start_.set_value(0);
}

// ---- callbacks ----------------------------------------------------------------------

int32_t desktop_socket::call(const tarq_abi::abi_string_ops* name_ops, const void* name,
                             netbuf_handle payload) {
    try {
        netbuf data(payload, true);
        // The name is copied through the caller's string functions before use. A failure returns
        // 0, as success does, and no exception passes to the host.
        return on_callback(tarq_abi::copy_to_string(name_ops, name), data);
    } catch (...) {
        return 0;
    }
}

int32_t desktop_socket::on_callback(const std::string& name, netbuf& payload) {
    if (name == rec_init) {
        // Recording starts: the stream restarts so that it begins with a new header.
        if (session_->stream_holders != 0) {
            signal_restart_view();
        } else if (session_->view_holders != 0) {
            netbuf packet;
            push_string(packet, "restart_streaming");
            send_packet(packet);
        }
        return 0;
    }
    if (!stream_callback_name_.empty() && name == stream_callback_name_) {
        try {
            std::string word;
            // The payload ends with a word that says what it holds; only "stream" is taken up, and
            // the option map is read from the bytes before it.
            pop_string(payload, word);
            if (word != "stream") return 0;
            desktop::sink::options_map options;
            desktop::string_map_from_netbuf(payload, options);
            start_streaming(options);
        } catch (const tarq::exception& e) {
            log_failure(desktop_log, "stream callback", e.what());
        }
    }
    return 0;
}

// ---- settings ------------------------------------------------------------------------

void desktop_socket::set_whiteboard_file(const std::string& path) {
    desktop::host_state::set_string(session_->root_node(), "desktop.whiteboard_file", path);
    // The whiteboard driver loads only the file this side configured.
    vask_linux::set_local_pointer_file(path);
    // Either sink may be null. The try is inside the loop, so a failure of the shared stream does
    // not keep the path from the viewed one.
    for (auto sink : {share_sink(false), view_sink(false)}) {
        if (!sink) continue;
        try {
            sink->ioctl("whiteboard_file", path);
        } catch (...) {
            tarq::log_dropped("desktop", "a runner that takes no whiteboard file keeps its own");
        }
    }
}

namespace {

// Reads "desktop." + key from the session's root state.
class settings_reader final : public desktop::sink::settings_ifc {
  public:
    explicit settings_reader(desktop::socket_session& s) : session_(s) {}
    std::string get(const std::string& key) override { return session_.setting(key); }

  private:
    // A plain reference: the reader is a local of reset_input_settings, so a sink may use it
    // during configure but must not keep it.
    desktop::socket_session& session_;
};

} // namespace

void desktop_socket::reset_input_settings(desktop::sink* sink) {
    if (!desktop::flags::monitor_shortcuts.enabled() || !sink) return;
    settings_reader reader(*session_);
    sink->configure("read_shortcuts", reader);
}
