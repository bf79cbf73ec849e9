/*
 * Carries a shared stream from creation to teardown, between the encoder, the peer and the host's
 * state nodes. create builds the runner, then construct makes the encoder and subscribes the host
 * actions; start applies the settings before it sets the encoder going. From then on the encoder
 * calls back with bytes for the socket and reports for the peer and the stream node. Settings
 * changes gather in one locked record, which encoder_options hands on and publishes. The encoder
 * and the host callbacks hold references to the runner, so they must let go before it can be
 * destroyed.
 */
#include "desktop_plugin/stream/stream_runner.h"

#include "codec/common/flags.h"
#include "codec/common/resolution.h"
#include "desktop_plugin/flags.h"
#include "desktop_plugin/session/host_state.h"
#include "desktop_plugin/session/socket_notices.h"
#include "desktop_plugin/session/socket_session.h"
#include "desktop_plugin/session/teardown_step.h"
#include "desktop_plugin/session/vask_transport.h"
#include "desktop_plugin/stream/filter_rules.h"
#include "desktop_plugin/stream/stream_callbacks.h"
#include "desktop_plugin/stream/stream_settings.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "foundation/log/log.h"

namespace desktop {

namespace {

using zarnjson::element;

constexpr tarq::log_ctx runner_log("stream_runner");
constexpr tarq::log_ctx resolution_log("optimize_resolution");

using desktop::flags::clear_clipboard_at_end;
using desktop::flags::control_request_fut;
using desktop::flags::driver_names;
using vask::flags::resolution_v4;

// Runners of every connection of the process share one numbering.
std::atomic<int32_t> runner_counter{0};

// The index is the method number, so the order is fixed: 0 gives "Automatic" and 5 gives "Desktop
// Duplication".
constexpr const char* capture_method_names[] = {
    "Automatic",           "Polling",        "Hooks",    "Mirror Driver", "Code Injection",
    "Desktop Duplication", "Desktop Stream", "Snapshot", "Magnification"};

// A number past the table, such as 9, gives an empty name instead of reading beyond the end.
std::string capture_method_display_name(uint32_t method) {
    return method < std::size(capture_method_names) ? capture_method_names[method] : "";
}

tarq_abi::ref<plugin_abi::host_state_node> child_node(plugin_abi::host_state_node* parent,
                                                      const std::string& name) {
    // An absent parent gives an empty reference. Otherwise adopt takes over the reference that
    // child returns, without adding another.
    if (!parent) return {};
    return tarq_abi::ref<plugin_abi::host_state_node>::adopt(
        parent->child(tarq_abi::string_ops(), &name));
}

void remove_key(plugin_abi::host_state_node* node, const std::string& key) {
    if (node) node->remove(tarq_abi::string_ops(), &key);
}

} // namespace

element json_bool(bool value) {
    element e;
    e.make_raw() = value ? "true" : "false";
    return e;
}

// ---- construction ---------------------------------------------------------------

tarq::refc_obj<sink>
stream_runner::create(tarq::refc_obj<socket_session> session,
                      tarq::refc_obj<desktop_socket::vask_transport> transport) {
    // The local reference counts the runner before construct hands out more. Otherwise a reference
    // taken and dropped in there could bring the count to zero and delete the runner halfway.
    tarq::refc_obj<stream_runner> runner(
        new stream_runner(std::move(session), std::move(transport)));
    runner->construct();
    return runner;
}

// Members are initialised in the order the class declares them. presence_ comes before session_,
// so it reads the session parameter before that is moved away; declaring session_ first would
// break this.
stream_runner::stream_runner(tarq::refc_obj<socket_session> session,
                             tarq::refc_obj<desktop_socket::vask_transport> transport)
    : presence_(&session->stream_holders), number_(++runner_counter),
      transport_(std::move(transport)), session_(std::move(session)) {
    // The counter is raised before use, so the first runner of the process gets the node
    // "stream.id_1".
    node_name_ = "stream.id_" + std::to_string(number_);
    node_ = child_node(session_->desktop_node(), node_name_);
    host_state::set_string(node(), "state", "created");
    host_state::set_string(node(), "type", "stream");
    load_filters();
    // Stores a plain pointer, which makes it possible here, before anything counts the runner. The
    // flag is read once, and request_control later goes by whether this object exists.
    if (control_request_fut.enabled()) requesting_ = tarq::make_refc<requesting_weak_ref>(this);
}

void stream_runner::load_filters() {
    element filter;
    // Runs from the constructor, when no other thread can know the runner, so settings_ is written
    // without the mutex. A filter that cannot be read leaves its part of the settings at the
    // default.
    if (filter_rules::read_filter("filter_apps", filter)) {
        filter_rules::parse_filter_rules(filter, settings_.app_filter);
        TARQ_LOG(runner_log, "using filters: %1%", !settings_.app_filter.children.empty());
    }
    if (filter_rules::read_filter("filter_keys", filter))
        filter_rules::read_key_filters(filter, settings_.key_filters);
}

// The steps that hand out references to the runner run once it is counted.
void stream_runner::construct() {
    TARQ_LOG(runner_log, "creating in process encoder");
    // From here the runner and the encoder hold each other, so dropping the caller's reference
    // alone does not destroy the runner.
    encoder_ = vask::encoder::create(tarq::refc_obj<vask::encoder_ifc::transport>(this));
    try {
        subscribe_actions();
        TARQ_LOG(runner_log, "alive");
        host_state::set_string(session_->desktop_node(), "last", node_name_);
        presence_.attach(session_->desktop_node(), "active_stream");
        session_->report_activity(false);
        notify(*session_, "started desktop showing.");
        watch_connection();
    } catch (...) {
        // The encoder holds the runner until it stops.
        encoder_->stop();
        throw;
    }
}

void stream_runner::subscribe_actions() {
    // The callback holds the runner and the runner holds the callback. release_host_objects breaks
    // this circle.
    auto callback = tarq::make_refc<options_state_callback>(this);
    callback->set_node(node());
    callback->subscribe("stop");
    callback->subscribe("control");
    const std::string& id = session_->connection_id();
    // With a connection id, the two actions can also be addressed to the connection as a whole:
    // the id "abc" listens on "abc.desktop".
    if (!id.empty()) {
        callback->state_callback_broadcast("stop", id + ".desktop");
        callback->state_callback_broadcast("control", id + ".desktop");
    }
    callback->subscribe("select_monitor");
    callback->subscribe("local_whiteboard");
    callback->subscribe("clipboard");
    std::lock_guard<std::mutex> g(refs_lock_);
    options_ = std::move(callback);
}

void stream_runner::watch_connection() {
    auto host_session = session_->host_session();
    // Without a host session or its node there is no watcher. connection_ then stays empty, which
    // the teardown allows for.
    if (!host_session) return;
    const std::string root;
    auto watched = tarq_abi::ref<plugin_abi::host_state_node>::adopt(
        host_session->state_node(tarq_abi::string_ops(), &root));
    if (!watched) return;
    auto callback = tarq::make_refc<have_connection_callback>(watched, this);
    watched->sync();
    callback->register_watch(true);
    std::lock_guard<std::mutex> g(refs_lock_);
    connection_ = std::move(callback);
}

stream_runner::~stream_runner() {
    // Reached only when the last reference is gone, which includes those of the encoder, the
    // actions and the watcher. The session is still held, so the final reports can go out.
    host_state::set_string(node(), "state", "deleted");
    presence_.detach();
    session_->report_activity(false);
    notify(*session_, "stopped desktop showing.");
}

bool stream_runner::dispose() {
    if (!requesting_) return false;
    {
        // Waits for a control_reply that is just taking its reference. Once the pointer is null, a
        // late answer finds no runner and is dropped.
        tarq::lock_guard g(requesting_->mutex);
        requesting_->runner = nullptr;
        if (requesting_->pending) TARQ_LOG(runner_log, "release while inside requesting ...");
    }
    return false;
}

// ---- the encoder's transport ------------------------------------------------------

void stream_runner::send(netbuf& data) {
    tarq::refc_obj<desktop_socket::vask_transport> transport;
    {
        // The lock covers only the copy of the reference. Sending runs without it, and a close on
        // another thread cannot free the transport during the send.
        std::lock_guard<std::mutex> g(refs_lock_);
        transport = transport_;
    }
    transport.get()->send(data);
}

void stream_runner::message(const std::string& text) {
    show_remote_message(*session_, "[]" + text);
}

void stream_runner::restore_resolutions() {
    if (!resolution_v4.enabled()) return;
    element saved;
    // Without saved resolutions, or when the value is not an array, nothing is changed.
    if (!host_state::get(session_->desktop_node(), "local.resolutions", saved)) return;
    const auto* items = saved.array_items();
    if (!items) return;
    try {
        vask::resolution::i_resolution_manager* manager = vask::resolution::get_manager();
        for (const element& item : *items)
            manager->change_resolution(item, saved, false);
        // Completes the whole set once, after every item has been handed over. An item that throws
        // skips the remaining ones and this call, and is logged.
        manager->finish_changes();
    } catch (const tarq::exception& e) {
        TARQ_LOG(resolution_log, "change_resolution failed: %1%", e.what());
    }
}

void stream_runner::close() {
    teardown_step(runner_log, "resolution restore", [&] { restore_resolutions(); });
    tarq::refc_obj<desktop_socket::vask_transport> transport;
    {
        std::lock_guard<std::mutex> g(refs_lock_);
        // Moved out under the lock, so only one close gets the transport, and its own close call
        // runs after the lock is released.
        transport = std::move(transport_);
    }
    // A second close finds everything gone already.
    release_host_objects();
    teardown_step(runner_log, "transport close", [&] {
        if (transport) transport->close();
    });
    teardown_step(runner_log, "pause removal", [&] { remove_key(node(), "pause"); });
}

// The host's references to the runner: its actions and the connection
// watcher (which a runner made after the host session went never had).
void stream_runner::release_host_objects() {
    tarq::refc_obj<have_connection_callback> connection;
    tarq::refc_obj<options_state_callback> options;
    {
        // Both holders are emptied under the lock and the objects used after it, so the calls into
        // the host run unlocked. stop and close may both come here; whichever is second finds
        // empty references and skips the work.
        std::lock_guard<std::mutex> g(refs_lock_);
        connection = std::move(connection_);
        options = std::move(options_);
    }
    teardown_step(runner_log, "connection watch", [&] {
        if (connection) connection->register_watch(false);
    });
    teardown_step(runner_log, "actions", [&] {
        if (options) options->unsubscribe_all();
    });
}

void stream_runner::user_active(bool active) {
    host_state::set(node(), "user_active", json_bool(active));
    session_->send_text_command(active ? "local_user_active" : "local_user_pasive");
    TARQ_LOG(runner_log, "user active: %1%", active);
}

void stream_runner::black_screen_end(int32_t* result_in) {
    // A null result counts as 0, which means the black screen ended and its text is cleared below.
    // Any other value is reported to the peer but leaves the settings alone.
    const int64_t result = result_in ? *result_in : 0;
    TARQ_LOG(runner_log, "black screen end:%1%", result);
    netbuf packet;
    netbuf_packet::push_int64(packet, result);
    netbuf_packet::push_string(packet, "res_black_screen");
    session_->send_command(packet);
    if (result != 0) return;
    tarq::lock_guard g(mutex_);
    // Clearing the text is what turns the published "black_screen" from 1 to 0. With no text set
    // there is nothing to apply.
    if (!settings_.black_screen_text.empty()) dirty_ = true;
    settings_.black_screen_text.clear();
    encoder_options(g);
}

void stream_runner::desktop_driver(uint32_t method) {
    netbuf packet;
    netbuf_packet::push_int64(packet, method);
    const std::string name = capture_method_display_name(method);
    std::string text = name;
    // The host may configure its own wording per method: for 5 the key ends in "values.5". A
    // missing or empty entry keeps the built-in name.
    if (driver_names.enabled()) {
        std::string configured;
        if (host_state::get_string(session_->desktop_node(),
                                   "local.desktop_driver.values." + std::to_string(method),
                                   configured) &&
            !configured.empty())
            text = configured;
        TARQ_LOG(runner_log, "sending desktop_driver:%1%(%2%), txt:%3%", method, name, text);
    }
    netbuf_packet::push_string(packet, text);
    netbuf_packet::push_string(packet, "desktop_driver_up");
    session_->send_command(packet);
}

void stream_runner::elevated() {
    // The exchange lets only the first report through, even if two arrive together. The same flag
    // opens the reboot calls in ioctl.
    if (elevated_sent_.exchange(true)) return;
    session_->send_handle("handles", "elevated", true);
    notify(*session_, "desktop streaming switched to administrative mode.");
}

void stream_runner::region(const vask::Rect& rect) {
    element r;
    auto& m = r.make_object();
    m["x"].make_number() = rect.x;
    m["y"].make_number() = rect.y;
    m["w"].make_number() = rect.w;
    m["h"].make_number() = rect.h;
    host_state::set(node(), "region", r);
}

void stream_runner::pause(int32_t* position) {
    // Null and -1 both mean no position: the key is removed from the node and the peer is sent -1.
    // Zero is an ordinary position and is stored.
    const int32_t value = position ? *position : -1;
    if (value != -1)
        host_state::set_number(node(), "pause", value);
    else
        remove_key(node(), "pause");
    session_->send_remote_stream_state(value);
}

// ---- the socket's sink ----------------------------------------------------------------

// The encoder stops on its own thread, and the host may end the session before
// that runs (the socket has closed, or the runner was refused after close):
// what the host holds of the runner goes here, on the caller's thread.
void stream_runner::stop() {
    release_host_objects();
    encoder_->stop();
}

void stream_runner::received(netbuf& data) {
    encoder_->received(data);
}

void stream_runner::update_options(options_map& out) {
    // Starts from the sink's stored options, then lets the live settings decide "control". It is
    // present only while keyboard and mouse are both on, and a stored entry is erased otherwise.
    out = options;
    tarq::lock_guard g(mutex_);
    if (settings_.control_keyboard && settings_.control_mouse)
        out["control"] = "true";
    else
        out.erase("control");
}

void stream_runner::start() {
    {
        tarq::lock_guard g(mutex_);
        // dirty_ begins as true, so the encoder gets its settings before it starts even if nobody
        // has changed one. The start call itself runs without the mutex.
        encoder_options(g);
        started_ = true;
    }
    encoder_->start();
}

// ---- the apply step -------------------------------------------------------------------

void stream_runner::encoder_options(tarq::lock_guard& held) {
    if (!dirty_) {
        // Others waiting for the settings get their turn.
        tarq::unlock_guard u(held);
        return;
    }
    // Lowered before the mutex is given up below, so a change made during the host writes raises
    // it again and is not lost.
    dirty_ = false;
    // Handed over under the mutex, so the encoder receives the records in the order in which they
    // were changed.
    encoder_->set_settings(settings_);
    for (;;) {
        const uint64_t seq = ++publish_seq_;
        // Everything the writes need is taken while the mutex is held, because settings_ may
        // change as soon as it is released.
        const element options_value = stream_settings::options_object(settings_);
        const bool clipboard_used = settings_.clipboard_accept || settings_.control_clipboard;
        const bool selects_part = stream_settings::selects_part(settings_);
        {
            tarq::unlock_guard u(held);
            host_state::set(node(), "options", options_value);
            if (clear_clipboard_at_end.enabled() && clipboard_used) {
                // The session's mutex is taken inside the stretch where the runner's own is
                // released, so this step does not nest the two.
                tarq::lock_guard g(session_->mutex());
                session_->clipboard_used_stream = true;
            }
            if (selects_part) host_state::set(node(), "region_", json_bool(true));
        }
        // The writes run unlocked: when a later record was written first,
        // ours covered it and the current record goes out once more.
        if (published_seq_ < seq) {
            published_seq_ = seq;
            return;
        }
    }
}

} // namespace desktop
