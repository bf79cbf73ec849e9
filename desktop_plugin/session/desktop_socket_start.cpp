// The socket's first words to the peer and its connected-and-running step.
#include <map>

#include "codec/common/flags.h"
#include "desktop_plugin/flags.h"
#include "desktop_plugin/session/desktop_socket.h"
#include "desktop_plugin/session/host_state.h"
#include "desktop_plugin/session/socket_session.h"
#include "foundation/abi/host_session_ifc.h"
#include "foundation/base/clock.h"
#include "foundation/fs/path.h"
#include "foundation/fs/stdio_file.h"
#include "foundation/io/packet.h"
#include "foundation/log/log.h"
#include "foundation/task/task.h"
#include "foundation/task/timed_task.h"

namespace {

using namespace netbuf_packet;
using zarnjson::element;

// Opens the conversation with the peer and takes the connection into its running state.
// send_init_data announces what this side handles and finishes with "ready". connected_and_running
// passes its running_ check once, applies the host's connect options, publishes "desktop.ready",
// and arms a timer whose task calls complete_start on the serial queue. Packets are filled from
// the last field to the first, because the reader pops the command name before its arguments.
constexpr tarq::log_ctx desktop_log("desktop");

// Capture methods the peer never offers: "auto" and "duplication".
constexpr int64_t capture_auto = 0, capture_duplication = 5;
// Milliseconds from connected_and_running to complete_start; the longer wait applies when
// caps_->is_admin is set.
constexpr int64_t start_timer_ms = 400, start_timer_admin_ms = 2000;

// The host's capture-method schema as id -> text, items without a numeric id
// or a text left out.
std::map<int32_t, std::string> capture_methods() {
    // Without a host or a usable schema the map stays empty, and send_init_data then announces a
    // count of 0. If an id occurs twice, the later text replaces the earlier one.
    std::map<int32_t, std::string> out;
    plugin_abi::host_ifc* h = plugin::host();
    if (!h) return out;
    auto root = tarq_abi::ref<plugin_abi::host_state_node>::adopt(h->root_state_node());
    element schema;
    if (!desktop::host_state::get(root.get(), "settings.schema.desktop.desktop_driver", schema))
        return out;
    const element* values = schema.find("values");
    if (!values || !values->array_items()) return out;
    for (const element& item : *values->array_items()) {
        int64_t id = 0;
        const element* id_e = item.find("id");
        if (!id_e || !id_e->get_number(id)) {
            TARQ_LOG(desktop_log, "invalid driver scheme: %1%", item.to_string());
            continue;
        }
        if (id == capture_auto || id == capture_duplication) continue;
        std::string text;
        const element* text_e = item.find("text");
        if (!text_e || !text_e->get_string(text) || text.empty()) {
            TARQ_LOG(desktop_log, "invalid driver scheme: %1%", item.to_string());
            continue;
        }
        out[static_cast<int32_t>(id)] = text;
    }
    return out;
}

} // namespace

void desktop_socket::send_init_data() {
    TARQ_LOG(desktop_log, "send_init_data");
    for (const char* module :
         {"module_whiteboard", "module_whiteboard_new", "module_whiteboard_new_2"})
        send_text(module);
    std::vector<const char*> caps = {"rfb_virtual",        "req_control_f12",  "unicode_keyboard",
                                     "can_handle_restart", "req_show_control", "req_show_hi_color",
                                     "clipboard"};
    // The same flag guards the sending of the pointer file in connected_and_running, so both
    // follow one switch.
    if (vask::flags::update_whiteboard_pointer.enabled()) caps.push_back("pointer_image");
    for (const char* c : caps)
        send_handle("handles", c, true);

    const auto methods = capture_methods();
    if (desktop::flags::driver_names.enabled()) {
        element names;
        auto& members = names.make_object();
        for (const auto& [id, text] : methods)
            members[std::to_string(id)].make_string() = text;
        desktop::host_state::set(session_->desktop_node(), "local.desktop_driver.values", names);
    }
    // Each method is pushed as id, then text, and the count comes after all pairs. The reader
    // therefore gets the count first, then the pairs from the highest id down, each with its text
    // before its id.
    netbuf packet;
    for (const auto& [id, text] : methods) {
        push_int32(packet, id);
        push_string(packet, text);
    }
    push_uint32(packet, static_cast<uint32_t>(methods.size()));
    push_bool(packet, true);
    push_string(packet, "desktop_driver");
    push_string(packet, "handles");
    send_packet(packet);

    send_remote_stream_state(-1);
    // "ready" goes last because it can start the peer's connected_and_running, which reads
    // capabilities such as can_handle_restart that the packets above announce.
    netbuf ready;
    push_string(ready, "ready");
    send_packet(ready);
    session_->init_sent = true;
}

// The host's options for this connection: share at once (with control,
// colour and monitor), restart and resume, the top bar.
void desktop_socket::apply_connect_options() {
    plugin_abi::host_state_node* root = session_->root_node();
    auto host_session = session_->host_session();
    const bool operator_side = desktop::flags::no_restart_for_operator.enabled() && host_session &&
                               host_session->is_operator() != 0;
    desktop::host_state::string_map o;
    desktop::host_state::get_string_map(root, "app_on.connect.desktop", o);
    auto has = [&](const char* key) { return o.count(key) != 0; };
    auto is = [&](const char* key, const char* value) {
        auto it = o.find(key);
        return it != o.end() && it->second == value;
    };

    // Dropping the three keys here, before any rule below looks at them, leaves a headless
    // connection with only the top bar settings to apply.
    if (is("headless", "true"))
        for (const char* key : {"show", "admin", "restart"})
            o.erase(key);
    // "admin=restart" alone adds "restart=check" and so takes the restart branch below. If a
    // restart value is already there, it is kept. This must precede the norestart rules, which
    // have to remove an entry added here too.
    if (is("admin", "restart")) {
        if (!has("restart"))
            o["restart"] = "check";
        else
            o.erase("admin");
    }
    // Unlike "norestart=true" below, which only drops the options of this start, this also clears
    // restart_allowed_, which later commands read.
    if (operator_side || is("norestart", "all")) {
        restart_allowed_ = false;
        o.erase("restart");
        o.erase("admin");
    }
    if (is("norestart", "true")) {
        o.erase("restart");
        o.erase("admin");
    }
    if (has("restart")) {
        std::string r = o["restart"];
        // Restart implies sharing with control, so it overrides "control=disable". That holds even
        // if the command is then ignored: "begin" to a peer without can_handle_restart skips
        // enable_restart but still shares, while "check" goes ahead.
        o["show"] = "true";
        o["control"] = "true";
        TARQ_LOG(desktop_log, "checking restart: %1%", r);
        if (!r.empty() && !caps_->can_handle_restart && r == "begin") {
            TARQ_LOG(desktop_log, "other side does not handle restart - ignoring command");
            r.clear();
        }
        if (!r.empty()) enable_restart(true);
    }

    desktop::host_state::string_map start;
    desktop::host_state::get_string_map(root, "desktop.start", start);
    // With the invitation flag on, a "cmd_read" entry in "desktop.start" holds back the sharing;
    // with it off, "show" alone decides.
    const bool stream_now = has("show") && (!desktop::flags::session_invitation.enabled() ||
                                            start.count("cmd_read") == 0);
    if (stream_now) {
        desktop::sink::options_map options;
        // With both flags on, a value is always written, "false" for "high_speed" and "ZRLE_8" and
        // "true" otherwise. Without them only "64k" or no colour writes "true". "ZRLE_8" thus
        // gives "false" in the first case and no entry in the second.
        const std::string colour = has("color") ? o["color"] : "";
        if (desktop::flags::session_invitation.enabled() &&
            desktop::flags::best_quality_default.enabled())
            options["best_quality"] =
                colour == "high_speed" || colour == "ZRLE_8" ? "false" : "true";
        else if (colour == "64k" || colour.empty())
            options["best_quality"] = "true";
        if (has("control") && o["control"] != "disable") options["control"] = "true";
        if (has("monitor")) options["select_monitor"] = o["monitor"];
        start_streaming(options);
    }
    if (has("hidetopbar")) desktop::host_state::set_string(root, "topbar.hide", o["hidetopbar"]);
    if (has("topbarpos")) desktop::host_state::set_string(root, "topbar.position", o["topbarpos"]);
}

// Runs once, from the start delay or the peer's "ready", whichever comes first.
void desktop_socket::connected_and_running() {
    {
        // Test and set share one lock, so of two callers arriving together only one goes on. The
        // lock ends before the work below, which can enter a stream into the map guarded by the
        // same mutex.
        tarq::lock_guard g(session_->mutex());
        if (running_) return;
        running_ = true;
    }
    TARQ_LOG(desktop_log, "connected_and_running");
    plugin_abi::host_state_node* root = session_->root_node();
    apply_connect_options();
    // Set after the connect options, so that whoever sees it finds them already applied.
    desktop::host_state::set_number(root, "desktop.ready", 1);

    auto host_session = session_->host_session();
    if (vask::flags::update_whiteboard_pointer.enabled() && host_session &&
        host_session->is_operator()) {
        std::string path;
        if (desktop::host_state::get_string(root, "desktop.whiteboard_file", path)) {
            // A pointer file that cannot be read must not end the start: running_ is already set,
            // so no second call would arm the timer below.
            try {
                set_whiteboard_file(path);
                if (caps_->pointer_image) {
                    netbuf image;
                    tarq::read_file_netbuf(image, path, 0);
                    netbuf packet;
                    push_netbuf(packet, image);
                    push_string(packet, tarq::get_file_name(path));
                    push_string(packet, "pointer_image");
                    send_packet(packet);
                }
            } catch (...) {
                TARQ_LOG(desktop_log, "error reading the pointer file");
            }
        }
    }

    // Tasks waiting for the start future run once the peer had time to settle.
    const int64_t delay = caps_->is_admin ? start_timer_admin_ms : start_timer_ms;
    tarq::fut<int> timer;
    // The timer takes a point on the relative clock, hence now plus the delay. The task holds its
    // own reference, which keeps the socket alive until it has run.
    tarq::timer_future(timer, tarq::relative_time() + delay, nullptr);
    tarq::refc_obj<desktop_socket> self(this);
    tarq::start_xtask(queue_.pair(), timer, [self](tarq::fut<int>) {
        try {
            self->complete_start();
        } catch (...) {
            tarq::log_dropped(
                "desktop", "the start future could not complete; close fails it for its waiters");
        }
    });
}
