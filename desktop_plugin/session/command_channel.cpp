// The receiving side of the command channel: what each command of the peer
// means to this socket. Runs on the host thread that delivered the packet; a
// failure (a packet that does not parse, a runner that does not exist) leaves
// to the receive path, which drops it.
#include <map>

#include "codec/common/flags.h"
#include "desktop_plugin/session/desktop_socket.h"
#include "desktop_plugin/session/host_state.h"
#include "desktop_plugin/session/plugin_caps.h"
#include "desktop_plugin/session/socket_notices.h"
#include "desktop_plugin/session/socket_session.h"
#include "desktop_plugin/stream/monitors_packet.h"
#include "foundation/abi/host_session_ifc.h"
#include "foundation/fs/stdio_file.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "foundation/log/log.h"
#include "foundation/task/task.h"
#include "foundation/text/strings.h"

namespace {

using namespace netbuf_packet;
using zarnjson::element;

constexpr tarq::log_ctx cmd_log("handle_cmds");
constexpr tarq::log_ctx admin_log("admin_mode");

// The value is part of the command's name, not an argument: "WhiteboardTimeout=15" arrives as one
// string, so handle_cmds matches it by prefix and cuts.
const std::string whiteboard_timeout_prefix = "WhiteboardTimeout=";
// The peer's pointer picture is small; anything larger is not a pointer.
constexpr std::size_t max_pointer_image_bytes = 1 << 20;
constexpr unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// The packet's remaining bytes, unparsed.
std::string rest_of(netbuf& args) {
    return args.to_string();
}

// Optional trailing arguments keep their default when missing or malformed.
template <class T, class Pop> T pop_or(netbuf& args, T fallback, Pop pop) {
    // pop may raise, even after it has written to v; the caller then gets the untouched fallback,
    // so a command without its argument still works.
    try {
        T v = fallback;
        pop(args, v);
        return v;
    } catch (...) {
        return fallback;
    }
}

// One capability of the peer: its field in the record and its host key.
struct capability {
    const char* name;
    // A pointer to member, so one loop can set whichever flag the matching row names.
    desktop::plugin_caps::flag desktop::plugin_caps::*field;
    const char* key;
};

// The host keys do not follow from the names ("elevated" goes to remote.admin_active,
// "is_elevated" to remote.is_elevated), so each row spells out both. A capability with a single
// boolean needs just a row here; one with further arguments also needs code in handle_capability.
const capability capabilities[] = {
    {"creds_always", &desktop::plugin_caps::creds_always, "remote.creds_always"},
    {"unicode_keyboard", &desktop::plugin_caps::unicode_keyboard, "remote.can_handle_unicode"},
    {"req_control_f12", &desktop::plugin_caps::req_control_f12, "remote.can_handle_F12"},
    {"elevated", &desktop::plugin_caps::elevated, "remote.admin_active"},
    {"can_handle_restart", &desktop::plugin_caps::can_handle_restart, "remote.can_handle_restart"},
    {"can_handle_black", &desktop::plugin_caps::can_handle_black, "remote.can_handle_black"},
    {"is_elevated", &desktop::plugin_caps::is_elevated, "remote.is_elevated"},
    {"restart_active", &desktop::plugin_caps::restart_active, "remote.restart_active"},
    {"req_show_control", &desktop::plugin_caps::req_show_control, "remote.can_req_show_control"},
    {"req_show_hi_color", &desktop::plugin_caps::req_show_hi_color, "remote.can_req_show_hi_color"},
    {"clipboard", &desktop::plugin_caps::clipboard, "remote.can_handle_clipboard"},
    {"pointer_image", &desktop::plugin_caps::pointer_image, "remote.can_handle_pointer_image"},
    {"reboot_norm", &desktop::plugin_caps::reboot_norm, "remote.can_handle_reboot_norm"},
    {"reboot_safe", &desktop::plugin_caps::reboot_safe, "remote.can_handle_reboot_safe"},
    {"desktop_driver", &desktop::plugin_caps::desktop_driver, "remote.can_desktop_driver"},
};

const char* bool_text(bool v) {
    return v ? "true" : "false";
}

bool is_png(const netbuf& image) {
    if (image.size() < sizeof png_signature) return false;
    const std::string head = image.to_string().substr(0, sizeof png_signature);
    // The cast matters where char is signed: there the byte 0x89 reads as -119 and would not equal
    // 137.
    return std::equal(head.begin(), head.end(), std::begin(png_signature),
                      [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
}

} // namespace

// Compares the name with two if-chains and passes the arguments to the viewed stream, the shared
// stream, the host state or a method of this socket. A name no branch knows does nothing.
// Arguments have to be popped in the order written here, the reverse of the peer's pushes.
void desktop_socket::handle_cmds(const std::string& name, netbuf& args) {
    TARQ_LOG(cmd_log, "cmd %1%", name);
    auto view = [&] { return view_sink(false); };
    auto share = [&] { return share_sink(false); };

    // With the flag off, no host session or side 0, the command falls through; no branch below
    // knows the name, so the picture is ignored.
    if (vask::flags::update_whiteboard_pointer.enabled() && name == "pointer_image") {
        auto host_session = session_->host_session();
        if (host_session && host_session->side() != 0) {
            store_pointer_image(args);
            return;
        }
    }

    // First group.
    if (name == "clipboard") {
        // The first boolean picks the stream, the second is the new state: true then false turns
        // the clipboard off for the shared stream.
        bool to_shared = false, enabled = false;
        pop_bool(args, to_shared);
        pop_bool(args, enabled);
        (to_shared ? share() : view()).get()->ioctl("clipboard", bool_text(enabled));
    } else if (name == "desktop_driver_up") {
        std::string text;
        pop_string(args, text);
        view().get()->ioctl("desktop_driver_up", text);
    } else if (name == "desktop_driver") {
        int64_t driver = 0;
        pop_int64(args, driver);
        share().get()->ioctl("desktop_driver", std::to_string(driver));
    } else if (name == "handles") {
        handle_capability(args);
    } else if (name == "req_reboot") {
        // Unlike the direct ioctl calls, this one runs on the scheduler pool, so the host thread
        // does not wait for it, and a missing shared stream is no failure.
        ioctl_shared_stream("req_reboot", rest_of(args));
    } else if (name == "admin_pwd") {
        admin_password(args);
    } else if (name == "restart_init") {
        if (!restart_allowed_) {
            desktop::record_desktop_event(2);
            desktop::show_remote_message(
                *session_, "[output=html]Restart and Resume cannot be used during this session.");
            return;
        }
        enable_restart(true);
    } else if (name == "restart_stop") {
        enable_restart(false);
    } else if (tarq::starts_with(name, "disable_background_streaming ")) {
    } else if (name == "res_black_screen") {
        view().get()->ioctl("res_black_screen", rest_of(args));
    } else if (name == "req_control" || name == "req_control_f12") {
        share().get()->ioctl(name, rest_of(args));
    } else if (name == "select_monitor") {
        // A missing or malformed number becomes -1, and the stream still gets the request with
        // that value.
        const int32_t monitor =
            pop_or<int32_t>(args, -1, [](netbuf& p, int32_t& v) { pop_int32(p, v); });
        share().get()->ioctl("select_monitor", std::to_string(monitor));
    } else if (name == "req_black_screen") {
        const bool on = pop_or<bool>(args, false, [](netbuf& p, bool& v) { pop_bool(p, v); });
        if (auto sink = share()) {
            const std::string text =
                on ? plugin::get_translator().translate(
                         "desktop", "[]Remote user is working on this computer ...<br/>Press ESC "
                                    "to stop screen blackout (few seconds delay).")
                   : "";
            sink->ioctl("black_screen", text);
        }
    } else if (name == "show_desktop" || name == "show_desktop_control") {
        show_desktop_request(name);
    } else if (name == "restart_streaming_view" || name == "instant_view") {
    } else if (name == "restart_streaming") {
        // The peer's on_callback sends this when a recording starts there and it has view holders
        // but no stream holders.
        signal_restart_view();
    } else if (name == "display_desktop") {
        display_desktop(args);
    } else if (name == "desk_connection_closed_1" || name == "desk_connection_closed_0") {
        connection_closed(name, args);
    } else if (tarq::starts_with(name, "view_colors ")) {
    } else if (tarq::starts_with(name, whiteboard_timeout_prefix)) {
        // From "WhiteboardTimeout=15" the 18 characters of the prefix go and "15" stays. The host
        // state gets the number, in place of the 10 the constructor wrote; the shared stream gets
        // the text.
        const std::string value = name.substr(whiteboard_timeout_prefix.size());
        desktop::host_state::set_number(session_->desktop_node(), "whiteboard_timeout",
                                        tarq::parse_int(value));
        share().get()->ioctl("whiteboard_timeout", value);
    }

    // Second group; no name is in both.
    if (name == "remote_control_enable" || name == "remote_control_disable" ||
        name == "remote_stream_play" || name == "local_user_active" ||
        name == "local_user_pasive") {
        view().get()->ioctl(name, "");
    } else if (name == "remote_stream_pause") {
        view().get()->ioctl(name, rest_of(args));
    } else if (name == "module_whiteboard_new") {
        peer_whiteboard_module_ = 1;
    } else if (name == "module_whiteboard_new_2") {
        peer_whiteboard_module_ = 2;
    } else if (name == "my_resolutions") {
        element resolutions;
        resolutions.pop(args);
        desktop::host_state::set(session_->desktop_node(), "remote.resolutions", resolutions);
    } else if (name == "my_monitors") {
        desktop::receive_my_monitors(*session_, args);
    } else if (name == "ready") {
        // self keeps the socket alive until the task runs. connected sends the same step to queue_
        // after a delay, so a peer that reports ready need not wait that delay out.
        tarq::refc_obj<desktop_socket> self(this);
        tarq::post_task(cmd_log, queue_.pair(), [self] { self->connected_and_running(); });
    }
}

// Pops a name and a value, and for some names more. rfb_virtual and admin_mode are settled first,
// the others through the table, which puts the value both in caps_ and, as text, in the host
// state. An unknown name is only logged.
void desktop_socket::handle_capability(netbuf& args) {
    std::string cap;
    bool value = false;
    pop_string(args, cap);
    pop_bool(args, value);
    TARQ_LOG(cmd_log, " %1%=%2%", cap, value);
    plugin_abi::host_state_node* node = session_->desktop_node();
    auto write = [&](const char* key, bool v) {
        desktop::host_state::set_string(node, key, bool_text(v));
    };
    if (cap == "rfb_virtual") {
        // Changes how bytes are read and sent from now on: receive, next_stream_id and
        // send_connection_closed look at this flag on each call. No host key is written.
        session_->rfb_framing = true;
        return;
    }
    if (cap == "admin_mode") {
        caps_->admin_mode = value;
        write("remote.can_handle_admin", value);
        bool is_admin = false, is_vista = false;
        // These two booleans follow admin_mode only. They are popped and kept in caps_ whatever
        // value says, but reach the host state only when it is true.
        pop_bool(args, is_admin);
        pop_bool(args, is_vista);
        caps_->is_admin = is_admin;
        caps_->is_vista = is_vista;
        if (value) {
            write("remote.is_admin", is_admin);
            write("remote.is_vista", is_vista);
        }
        return;
    }
    for (const capability& c : capabilities) {
        if (cap != c.name) continue;
        caps_->*c.field = value;
        write(c.key, value);
        // For the other rows the packet ends here; desktop_driver goes on with a list.
        if (c.field != &desktop::plugin_caps::desktop_driver) return;
        // The peer's capture methods: a count, then text and number per entry.
        uint64_t n = 0;
        pop_uint64(args, n);
        std::map<int32_t, std::string> drivers;
        for (uint64_t i = 0; i < n; ++i) {
            std::string text;
            int32_t id = 0;
            pop_string(args, text);
            pop_int32(args, id);
            // emplace keeps the first text of a repeated number: the entries ("a", 1) and ("b", 1)
            // leave 1 with "a".
            drivers.emplace(id, std::move(text));
        }
        // Object keys are strings, so the number becomes text: 2 with "x" gives {"2": "x"}. The
        // list is set in one call after all entries have parsed, so the host state gets no
        // half-read list.
        element values;
        auto& m = values.make_object();
        for (const auto& [id, text] : drivers)
            m[std::to_string(id)].make_string() = text;
        desktop::host_state::set(node, "remote.desktop_driver.values", values);
        return;
    }
    TARQ_LOG(cmd_log, "unknown status %1%", cap);
}

// Asks through the host whether the peer may see the desktop, unless it is shared already. The
// method returns once the question is out, so the host thread is not held while the user decides;
// the answer arrives through the future and goes to handle_streaming_request_response on queue_.
void desktop_socket::show_desktop_request(const std::string& name) {
    bool sharing = false;
    try {
        sharing = static_cast<bool>(share_sink(false));
    } catch (...) {
        tarq::log_dropped("desktop", "no stream map to ask: nothing is shared");
    }
    if (sharing) return;
    tarq::tr_callback& tr = plugin::get_translator();
    element request;
    auto& m = request.make_object();
    m["text"].make_string() =
        tr.translate("desktop", name == "show_desktop"
                                    ? "[]Operator would like to view your desktop."
                                    : "[]Operator would like to view and control your desktop.");
    m["checkbox"].make_string() = tr.translate("desktop", "[]Allow remote control");
    // Tells the two requests apart for the receiver; the texts above are translated and cannot
    // serve for that.
    m["request_string"].make_string() = name;
    plugin_abi::host_state_node* node = session_->desktop_node();
    if (!node) return;
    tarq::fut<element> reply;
    void* context = plugin::future_reply_context(reply);
    const std::string request_name = "streaming_request";
    node->request(tarq_abi::string_ops(), &request_name, tarq_abi::element_ops(), &request,
                  plugin::future_reply_ops(), context, 0);
    // Gives up this method's reference to the reply context. It has to follow the request call,
    // which is handed that context.
    plugin::future_reply_ops()->release(context);
    tarq::refc_obj<desktop_socket> self(this);
    tarq::start_xtask(queue_.pair(), reply, [self](tarq::fut<element> answer) {
        element value;
        try {
            value = answer.get();
        } catch (...) {
            return; // the host's request failed: no answer, nothing to do
        }
        self->handle_streaming_request_response(value);
    });
}

// The picture is written only after it shows itself as a PNG of pointer size:
// the peer chooses the bytes, the path is ours.
void desktop_socket::store_pointer_image(netbuf& args) {
    std::string file_name;
    pop_string(args, file_name);
    if (!tarq::ends_with(file_name, ".png")) return;
    netbuf image;
    pop_netbuf(args, image);
    // The size comes first because is_png copies the whole image into a string. The limit is
    // 1,048,576 bytes, and an image of exactly that size passes.
    if (image.size() > max_pointer_image_bytes || !is_png(image)) {
        TARQ_LOG(cmd_log, "pointer image refused: %1% bytes", image.size());
        return;
    }
    auto host_session = session_->host_session();
    if (!host_session) return;
    std::string directory;
    host_session->directory(tarq_abi::string_out_ops(), &directory);
    const std::string path = directory + "/pointer.png";
    // The name is fixed, so a new picture replaces the previous one. The file is complete before
    // set_whiteboard_file announces its path to the driver and the streams.
    tarq::write_file_netbuf(path, image);
    set_whiteboard_file(path);
}

// A peer's word alone installs no root service: only a side that shares its
// desktop and lets the operator control it takes the administrator's password.
void desktop_socket::admin_password(netbuf& args) {
    const bool sharing = static_cast<bool>(share_sink(false));
    if (!sharing || session_->setting("stream_control") != "true") {
        TARQ_LOG(admin_log, "administrative mode refused: %1%",
                 sharing ? "control not permitted" : "not sharing");
        return;
    }
    install_admin_service(args);
}
