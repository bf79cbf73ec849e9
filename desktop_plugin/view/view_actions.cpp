// The view runner's host actions, ioctls from the socket and the keyboard
// shortcuts the decoder reports.
#include "codec/server/encoder_settings.h"
#include "desktop_plugin/flags.h"
#include "desktop_plugin/session/host_state.h"
#include "desktop_plugin/session/socket_session.h"
#include "desktop_plugin/view/view_options.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "foundation/log/log.h"
#include "foundation/task/sequence_checker.h"
#include "foundation/text/strings.h"

namespace {

using zarnjson::element;

constexpr tarq::log_ctx view_log("view_runner");
constexpr tarq::log_ctx control_log("vask_view");

// The desktop_driver action forwards 0 to 9 inclusive; a number outside that range sends no
// packet.
constexpr int64_t max_desktop_driver = 9;
constexpr int32_t all_monitors = -1;

// Shortcut kinds of the decoder.
enum shortcut_kind : uint32_t {
    // The numbers are the decoder's, and shortcut_event tests them as ranges, so 2 to 4 and 5 to
    // 13 each have to stay an unbroken run.
    full_screen = 0,
    force_host_focus = 1,
    next_monitor = 2,
    previous_monitor = 3,
    show_all_monitors = 4,
    // Subtracting this value from a direct kind gives the zero-based monitor index: kind 5 is
    // monitor 0, kind 13 is monitor 8.
    first_direct_monitor = 5,
    last_direct_monitor = 13,
};
// The counted kind of a direct monitor choice, and of what is never counted.
constexpr int32_t counted_direct = 5, counted_none = 6;

// The success result of get_string is dropped, so a caller that must tell text from other values
// has to call get_string itself, as the clipboard action does.
std::string text_of(const element& e) {
    std::string s;
    e.get_string(s);
    return s;
}

// The last signed 32-bit number of a packet in text form; 0 when there is none.
int32_t packet_int_or_zero(const std::string& value) {
    // pop_int32 works on the string it is given, so it gets a copy and the caller's value stays
    // untouched.
    std::string packet = value;
    int32_t n = 0;
    try {
        string_packet::pop_int32(packet, n);
    } catch (...) {
        // A packet that cannot be read must not throw out of ioctl. The 0 it yields is published
        // as it is for a pause, but leaves res_black_screen unchanged.
        return 0;
    }
    return n;
}

} // namespace

view_runner::options_state_callback::options_state_callback(tarq::refc_obj<view_runner> runner,
                                                            const tarq::executor_pair& on)
    : plugin::state_callback_proxy(on.post, on.context), runner_(std::move(runner)), on_(on) {}

// Every path returns an empty element, so the host learns nothing from the result; an unknown name
// falls through without effect.
element view_runner::options_state_callback::handle(const std::string& name, const element& value) {
    TARQ_CHECK_ON(on_);
    view_runner& r = *runner_;
    if (name == "stop") {
        // decoder() returns a counted copy, empty once close has run. The local keeps the decoder
        // alive for the call even if close empties the field meanwhile.
        if (auto d = r.decoder()) d->stop();
    } else if (name == "request_control") {
        r.request_control(text_of(value));
    } else if (name == "quality") {
        r.set_quality(text_of(value));
    } else if (name == "refresh") {
        if (auto d = r.decoder()) d->request_update(false);
    } else if (name == "monitor") {
        int64_t n = all_monitors;
        // A value that is not a number selects all monitors, the same as sending -1.
        if (!value.get_number(n)) n = all_monitors;
        r.select_monitor(static_cast<int32_t>(n));
    } else if (name == "desktop_driver") {
        int64_t n = -1;
        // All three tests must pass before anything is sent: the peer has the capability, the
        // value is a number, and it is in range. So 9 is forwarded and 10 is not.
        if (r.session_->caps().desktop_driver && value.get_number(n) && n >= 0 &&
            n <= max_desktop_driver) {
            netbuf packet;
            // The argument is pushed before the command name; select_monitor builds its packet in
            // the same order.
            netbuf_packet::push_int64(packet, n);
            netbuf_packet::push_string(packet, "desktop_driver");
            r.send_command(packet);
        }
    } else if (name == "focus") {
        if (!value.object_members()) return {};
        auto part = [&](const char* key) {
            const element* e = value.find(key);
            // The members are text, and a missing one counts as 0: x "10" and w "200" alone give
            // the focus {10, 0, 200, 0}.
            return e ? tarq::parse_int(text_of(*e)) : 0;
        };
        if (auto d = r.decoder()) d->set_focus({part("x"), part("y"), part("w"), part("h")});
    } else if (name == "unicode") {
        if (!value.object_members()) return {};
        const element* mode = value.find("mode");
        const int32_t m = vask::keyboard_mode_from_string(mode ? text_of(*mode) : "");
        if (auto d = r.decoder())
            d->set_keyboard_mode(static_cast<vask::decoder::decoder_keyboard_mode>(m));
    } else if (name == "clipboard") {
        std::string text;
        // Only the exact text "true" enables; any other text disables, and a value that is not
        // text changes nothing. This path asks for a notification, the ioctl of the same name does
        // not.
        if (value.get_string(text)) r.set_clipboard(text == "true", true);
    } else if (name == "type_clipboard") {
        if (auto d = r.decoder()) d->type_clipboard();
    }
    return {};
}

// ---- actions ------------------------------------------------------------------------

void view_runner::send_command(netbuf& packet) {
    session_->send_command(packet);
}

void view_runner::request_control(const std::string& mode) {
    // The setting is read at each request, and without it no packet leaves. Any mode other than
    // "compatibility", an empty one included, sends the plain request.
    if (session_->setting("view_control") != "true") {
        TARQ_LOG(control_log, "control not allowed");
        return;
    }
    netbuf packet;
    netbuf_packet::push_string(packet, mode == "compatibility" ? "req_control_f12" : "req_control");
    send_command(packet);
}

// A peer that cannot show high colour gets the ZRLE form of the best preset.
void view_runner::set_quality(std::string quality) {
    // This mapping has to come before the capability test, so that "64k" and an empty name also
    // end as best_quality_ZRLE on a peer without high colour.
    if (quality == "64k" || quality.empty()) quality = "best_quality";
    if (quality == "best_quality" && !session_->caps().req_show_hi_color)
        quality = "best_quality_ZRLE";
    decoder().get()->set_quality(quality);
    // The name is published after the fallback, so the node shows what the decoder was given and
    // not what was asked for.
    set_string("quality", quality);
}

// Without monitor shortcuts nothing follows the choice, so it is not kept.
void view_runner::select_monitor(int32_t monitor) {
    netbuf packet;
    netbuf_packet::push_int32(packet, monitor);
    netbuf_packet::push_string(packet, "select_monitor");
    send_command(packet);
    // shortcut_event reads this number back as the monitor now shown, so stepping continues from
    // the last choice whether it came from a host action or a shortcut.
    if (desktop::flags::monitor_shortcuts.enabled())
        desktop::host_state::set_number(desktop_node(), "selected_monitor", monitor);
}

void view_runner::set_clipboard(bool enable, bool notify) {
    // A request can only switch on what the session's setting permits: enable with a setting other
    // than "true" still results in off. Decoder and session get the same result, so they agree.
    const bool enabled = enable && session_->setting("clipboard") == "true";
    decoder().get()->enable_clipboard(enabled);
    session_->set_clipboard_enabled(true, enabled, notify);
}

// ---- ioctls ---------------------------------------------------------------------------

std::string view_runner::ioctl(const std::string& name, const std::string& value) {
    if (name == "direct_keys") {
        decoder().get()->set_direct_keys(value);
    } else if (name == "remote_control_enable" || name == "remote_control_disable") {
        set_number("control", name == "remote_control_enable" ? 1 : 0);
    } else if (name == "remote_stream_pause") {
        set_number("pause", packet_int_or_zero(value));
    } else if (name == "remote_stream_play") {
        // Playing again removes the key instead of writing 0; close removes it the same way.
        desktop::host_state::remove(node_.get(), "pause");
    } else if (name == "local_user_active" || name == "local_user_pasive") {
        set_number("user_active", name == "local_user_active" ? 1 : 0);
    } else if (name == "desktop_driver_up") {
        set_string("desktop_driver_text", value);
    } else if (name == "quality") {
        set_quality(value);
    } else if (name == "res_black_screen") {
        // 0 means "no change": an earlier value stays.
        if (const int32_t n = packet_int_or_zero(value)) set_number("res_black_screen", n);
    } else if (name == "clipboard") {
        set_clipboard(value == "true", false);
    } else {
        TARQ_LOG(view_log, "unknown ioctl %1%", name);
    }
    return {};
}

void view_runner::configure(const std::string& name, settings_ifc&) {
    if (name != "read_shortcuts") TARQ_LOG(view_log, "unknown ioctl %1%", name);
}

// ---- shortcuts --------------------------------------------------------------------------

void view_runner::shortcut_event(uint32_t kind) {
    // Counting comes before acting, so a shortcut that changes nothing, such as next on the last
    // monitor, is counted too. Kinds 2 to 4 count under their own number, 5 to 13 all as 5, the
    // rest as 6: kind 9 is recorded as 5.
    if (desktop::flags::monitor_shortcuts.enabled() && shortcuts_) {
        int32_t counted = counted_none;
        if (kind >= next_monitor && kind <= show_all_monitors)
            counted = static_cast<int32_t>(kind);
        else if (kind >= first_direct_monitor && kind <= last_direct_monitor)
            counted = counted_direct;
        desktop::record_monitor_shortcut(*shortcuts_, counted);
    }
    // These two are handled ahead of the flag test below, so they work with monitor shortcuts
    // disabled.
    if (kind == full_screen || kind == force_host_focus) {
        const bool fs = kind == full_screen;
        if (fs)
            TARQ_LOG(view_log, "invoking fullscreen event handler");
        else
            TARQ_LOG(view_log, "invoking force host focus event handler");
        desktop::host_state::request_unanswered(
            desktop_node(), fs ? "fullscreen_event" : "force_host_focus_event", element());
        return;
    }
    // After this test kind is between 2 and 13, which is what lets the default case below treat
    // everything left as a direct choice.
    if (!desktop::flags::monitor_shortcuts.enabled() || kind > last_direct_monitor) return;
    // An absent or unreadable choice counts as all monitors.
    element e;
    int64_t shown = all_monitors;
    if (!desktop::host_state::get(desktop_node(), "selected_monitor", e) || !e.get_number(shown))
        shown = all_monitors;
    const int64_t count = monitor_count_;
    switch (kind) {
    case next_monitor:
        TARQ_LOG(view_log, "invoking next monitor event handler");
        // There is no wrap-around, and nothing happens while all monitors are shown. With three
        // monitors, 1 moves to 2, and 2 stays because 3 < 3 fails.
        if (shown >= 0 && shown + 1 < count) select_monitor(static_cast<int32_t>(shown + 1));
        break;
    case previous_monitor:
        TARQ_LOG(view_log, "invoking previous monitor event handler");
        // Monitor 0 must not step down, since -1 would mean all monitors. The upper test ignores a
        // stored choice that the present layout no longer has.
        if (shown - 1 >= 0 && shown < count) select_monitor(static_cast<int32_t>(shown - 1));
        break;
    case show_all_monitors:
        TARQ_LOG(view_log, "invoking all monitors event handler");
        // A negative choice already means all monitors, so no second command is sent.
        if (shown >= 0) select_monitor(all_monitors);
        break;
    default: {
        // Kind 7 gives index 2, logged as 3. It is sent only if at least three monitors exist and
        // index 2 is not the one shown.
        const int64_t i = kind - first_direct_monitor;
        TARQ_LOG(view_log, "invoking direct monitor selection %1% event handler", i + 1);
        if (i != shown && i < count) select_monitor(static_cast<int32_t>(i));
    }
    }
}
