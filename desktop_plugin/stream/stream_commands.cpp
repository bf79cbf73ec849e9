// The stream runner's named control calls, its host actions, the remote
// control and clipboard switches and the peer's request for control.
#include "codec/server/encoder.h"
#include "desktop_plugin/flags.h"
#include "desktop_plugin/session/host_state.h"
#include "desktop_plugin/session/socket_session.h"
#include "desktop_plugin/stream/stream_callbacks.h"
#include "desktop_plugin/stream/stream_runner.h"
#include "desktop_plugin/stream/stream_settings.h"
#include "foundation/abi/plugin.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "foundation/log/log.h"
#include "foundation/task/scheduler_pool.h"
#include "foundation/task/task.h"

namespace desktop {

namespace {

using zarnjson::element;

// Shared with the runner's other messages, while control_log below marks those written after the
// user has answered.
constexpr tarq::log_ctx runner_log("stream_runner");
constexpr tarq::log_ctx control_log("control request");

// The blocking form (the control-request future flag off) waits for the
// user's answer at most this long rather than without end, so a user who
// never answers does not hold the host's thread for good.
constexpr int64_t control_request_wait_ms = 120000;
constexpr uint8_t request_option = 1;

// Builds the question shown to the user. Both request names share the title and first sentence,
// and only "req_control_f12" adds the line about the keys.
element control_dialog(const std::string& name) {
    element dialog;
    auto& m = dialog.make_object();
    m["title"].make_string() = "Request for control";
    std::string text = "Operator would like to remotely control your keyboard and mouse.";
    if (name == "req_control_f12")
        text += " Compatibility keys (F12) will be enabled to grant/revoke control.";
    m["text"].make_string() = text;
    m["expecting"].make_string() = "ok";
    return dialog;
}

tarq::fut<element> host_request(plugin_abi::host_state_node* node, const std::string& name,
                                const element& value) {
    tarq::fut<element> reply;
    if (!node) {
        // Without a node the error travels inside the future, so the caller meets it where it
        // reads the reply, the same place as a failed answer.
        reply.set_exception(tarq::exception::error_in("request"));
        return reply;
    }
    // The host answers its own copy of the reply context.
    void* context = plugin::future_reply_context(reply);
    node->request(tarq_abi::string_ops(), &name, tarq_abi::element_ops(), &value,
                  plugin::future_reply_ops(), context, request_option);
    // Gives up this side's hold on the context. It has to follow the request, which passes that
    // same context to the host.
    plugin::future_reply_ops()->release(context);
    return reply;
}

// Consent is exactly "ok" under "action" in a reply that converts to a string map. Every other
// reply counts as a refusal.
bool granted(const element& reply) {
    host_state::string_map answer;
    return host_state::element_to_string_map(reply, answer) && answer["action"] == "ok";
}

// Declared ahead because request_control hands it to a task before its definition further down.
void control_reply(const tarq::refc_obj<stream_runner::requesting_weak_ref>& weak,
                   const tarq::fut<element>& reply);

} // namespace

// ---- ioctl ------------------------------------------------------------------------

std::string stream_runner::ioctl(const std::string& name, const std::string& value) {
    // The first matching name returns. Only the two reboot calls answer "ok"; the others, an
    // unknown name and a failed call all give an empty string, so the log alone tells them apart.
    // Exceptions end here and do not reach the host.
    try {
        if (name == "clipboard") {
            // Only the exact text "true" switches the clipboard on. The false asks for no notice,
            // unlike the host action of the same name.
            set_clipboard(value == "true", false);
            return {};
        }
        if (name == "req_control" || name == "req_control_f12") {
            // Without a requesting reference this call blocks until the user answers or the 120
            // second limit passes; with one it returns at once.
            request_control(name);
            return {};
        }
        if (name == "stop") {
            stop();
            return {};
        }
        if (name == "control") {
            enable_control(value == "true");
            return {};
        }
        if (name == "freeze") {
            TARQ_LOG(runner_log, "initiating %1%", name);
            encoder_->notify_driver();
            return {};
        }
        if (name == "update_settings") {
            // Stores nothing itself: it hands over changes still marked dirty, and does nothing
            // before start.
            apply_if_started();
            return {};
        }
        if (stream_settings::is_setting(name)) {
            TARQ_LOG(runner_log, "setting %1%:%2%", name, value);
            // A setting that arrives before start is kept in the record, and start applies it
            // together with the rest.
            if (!store_setting(name, value)) return {};
            apply_if_started();
            return {};
        }
        if (name == "proxy_reboot_init" || name == "req_reboot") {
            // Both reboot calls need the encoder's report of administrative mode first. The throw
            // is caught below, so the caller sees an empty string instead of "ok".
            if (!elevated_sent()) throw tarq::exception("not admin");
            netbuf packet;
            if (name == "req_reboot") {
                netbuf_packet::push_string(packet, plugin::get_translator().translate(
                                                       "desktop", "[]Pelmora issued reboot ..."));
                netbuf tail = netbuf::from_string(value);
                packet.append(tail);
            }
            // The name is pushed after the arguments, as in the other commands built by this
            // runner, because the receiver pops it first.
            netbuf_packet::push_string(packet, name);
            encoder_->call_proxy_function(packet);
            return "ok";
        }
        TARQ_LOG(runner_log, "unknown ioctl %1%", name);
        return {};
    } catch (const tarq::exception& e) {
        TARQ_LOG(runner_log, "error calling %1%: %2%", name, e.what());
    } catch (...) {
        TARQ_LOG(runner_log, "error calling %1%: NA", name);
    }
    try {
        // The failed call may have left a changed setting marked dirty. This pass applies it if
        // so, and otherwise leaves the encoder alone.
        apply_if_started();
    } catch (...) {
        tarq::log_dropped("stream_runner", "the next settings change applies again");
    }
    return {};
}

// False for a refused value, which is neither stored nor applied.
bool stream_runner::store_setting(const std::string& name, const std::string& value) {
    // Parsing fills a local before the lock is taken, so a refused value or an exception leaves
    // the stored settings as they were.
    stream_settings::value parsed;
    if (stream_settings::parse(name, value, parsed) != stream_settings::parse_result::parsed)
        return false;
    tarq::lock_guard g(mutex_);
    // The mark is only raised here, never lowered, so an unchanged value does not cancel an
    // earlier change still waiting to be applied.
    if (stream_settings::store(settings_, name, parsed)) dirty_ = true;
    return true;
}

void stream_runner::apply_if_started() {
    // Until started_ is set, changes gather in settings_. The switches below do not ask for it and
    // apply at once.
    tarq::lock_guard g(mutex_);
    if (started_) encoder_options(g);
}

// ---- the switches -------------------------------------------------------------------

void stream_runner::enable_control(bool on) {
    TARQ_LOG(runner_log, "enable control: %1%", on);
    // The session setting can only veto: a request for "on" without permission runs on as "off",
    // down to the disable command sent to the peer. Switching off needs no permission.
    if (on) on = session_->setting("stream_control") == "true";
    {
        tarq::lock_guard g(mutex_);
        // Marked dirty without comparing, so each call reaches the encoder and is published again,
        // even when nothing differs.
        dirty_ = true;
        settings_.control_keyboard = settings_.control_mouse = settings_.control_clipboard = on;
        settings_.accept_whiteboard = !on;
        encoder_options(g);
    }
    // Sent after the block so that the mutex is not held across a command, and after the encoder
    // has been given the new settings.
    session_->send_text_command(on ? "remote_control_enable" : "remote_control_disable");
    session_->report_activity(on);
}

void stream_runner::set_clipboard(bool enabled, bool notice) {
    if (enabled) enabled = session_->setting("clipboard") == "true";
    bool previous;
    {
        tarq::lock_guard g(mutex_);
        // Read before the overwrite, since the notice below depends on a real change: switching on
        // what is already on gives notice && false, so no notice.
        previous = settings_.clipboard_notify;
        dirty_ = true;
        settings_.clipboard_notify = settings_.clipboard_accept = enabled;
        encoder_options(g);
    }
    session_->set_clipboard_enabled(false, enabled, notice && enabled != previous);
}

void stream_runner::select_monitor(int32_t monitor) {
    tarq::lock_guard g(mutex_);
    // The same monitor again leaves dirty_ alone, and encoder_options then returns without work
    // unless another change is waiting.
    if (settings_.select_monitor != monitor) dirty_ = true;
    settings_.select_monitor = monitor;
    encoder_options(g);
}

void stream_runner::show_local_whiteboard() {
    constexpr uint8_t local_tool = 1;
    encoder_->set_local_tool(local_tool);
}

// ---- the control request -------------------------------------------------------------

void stream_runner::request_control(const std::string& name) {
    const element dialog = control_dialog(name);
    // The form is the one the runner was made for: a flag switched on since
    // then finds no requesting reference to track the reply with.
    if (!requesting_) {
        tarq::fut<element> reply = host_request(session_->desktop_node(), name, dialog);
        const element answer = reply.wait(control_request_wait_ms, true);
        // A yes from the user still passes through enable_control, which checks "stream_control"
        // again, so the answer cannot grant more than the session allows.
        if (granted(answer)) enable_control(true);
        return;
    }
    {
        tarq::lock_guard g(requesting_->mutex);
        // Tested and set under one lock, so of two callers arriving together only one puts the
        // question to the user.
        if (requesting_->pending) {
            TARQ_LOG(runner_log, "already requesting control ...");
            return;
        }
        requesting_->pending = true;
    }
    tarq::fut<element> reply;
    try {
        reply = host_request(session_->desktop_node(), name, dialog);
    } catch (...) {
        // No continuation will run when the request itself throws. Without this reset every later
        // request would be turned away as already pending.
        tarq::lock_guard g(requesting_->mutex);
        requesting_->pending = false;
        throw;
    }
    // The task holds the weak reference and not the runner, so a question nobody answers does not
    // keep the runner alive.
    tarq::start_xtask(tarq::scheduler_pool(), reply,
                      [weak = requesting_](tarq::fut<element> f) { control_reply(weak, f); });
}

namespace {

void control_reply(const tarq::refc_obj<stream_runner::requesting_weak_ref>& weak,
                   const tarq::fut<element>& reply) {
    tarq::refc_obj<stream_runner> runner;
    {
        // dispose clears the pointer under this same mutex, so while it is held the runner cannot
        // be deleted between the test and the taking of a reference.
        tarq::lock_guard g(weak->mutex);
        // A runner whose last release is under way stays dead.
        if (weak->runner && weak->runner->add_ref_unless_zero()) {
            // The assignment takes a count of its own, so the one from add_ref_unless_zero is
            // given back right after it.
            runner = weak->runner;
            weak->runner->drop_ref();
        }
    }
    if (!runner) {
        TARQ_LOG(control_log, "runner already gone");
        return;
    }
    bool ok = false;
    try {
        ok = granted(reply.get());
    } catch (...) {
        tarq::log_dropped("control", "a reply that does not read grants nothing");
    }
    TARQ_LOG(control_log, "result: %1%", ok ? 1 : 0);
    if (ok) {
        try {
            // Called with the weak mutex released, as it goes on to the encoder, the host and the
            // peer.
            runner->enable_control(true);
        } catch (const tarq::exception& e) {
            TARQ_LOG(control_log, "enable control failed: %1%", e.what());
        }
    }
    // Cleared last, whether granted or refused, so a new request waits until the effect of this
    // answer is complete.
    tarq::lock_guard g(weak->mutex);
    weak->pending = false;
}

} // namespace

// ---- host actions -------------------------------------------------------------------

element stream_runner::options_state_callback::handle(const std::string& name,
                                                      const element& payload) {
    // A payload of the wrong type leaves its action undone, and an unknown name is ignored. The
    // result is an empty element in each case.
    std::string text;
    int64_t number = 0;
    if (name == "stop") {
        runner_->stop();
    } else if (name == "control") {
        if (payload.get_string(text)) runner_->enable_control(text == "true");
    } else if (name == "clipboard") {
        // The true asks for a notice, which set_clipboard passes on only if the state really
        // changes.
        if (payload.get_string(text)) runner_->set_clipboard(text == "true", true);
    } else if (name == "select_monitor") {
        if (payload.get_number(number)) runner_->select_monitor(static_cast<int32_t>(number));
    } else if (name == "local_whiteboard") {
        // Zero does nothing here: this action can bring the tool up but does not take it away.
        if (payload.get_number(number) && number != 0) runner_->show_local_whiteboard();
    }
    return {};
}

} // namespace desktop
