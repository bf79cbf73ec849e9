// The host's actions on a desktop connection: what the user interface asks
// of it (view the peer, share this desktop, administrative mode, restart and
// resume, reboot, black screen, whiteboard time-out) and the monitor
// resolutions of an optimised remote view. Most end in a command to the peer.
#include <mutex>

#include "codec/common/resolution.h"
#include "desktop_plugin/flags.h"
#include "desktop_plugin/plugin/statistics.h"
#include "desktop_plugin/session/host_state.h"
#include "desktop_plugin/session/options_state_callback.h"
#include "desktop_plugin/session/plugin_caps.h"
#include "desktop_plugin/session/socket_notices.h"
#include "desktop_plugin/session/socket_session.h"
#include "foundation/abi/plugin_abi.h"
#include "foundation/io/packet.h"
#include "foundation/log/log.h"
#include "foundation/task/task.h"

namespace {

using namespace netbuf_packet;
using zarnjson::element;

// Turns requests from the host's user interface into commands for the peer or into local work.
// options_state_callback receives them: on_query forwards two resolution checks to the remote side
// and passes other names to its base class, while on_request chooses the action by name and calls
// the socket, the resolution manager or its own helpers. Viewing and sharing first need the
// matching session setting to be "true"; otherwise the user sees a message. Actions without a
// result of their own answer with an empty element.
constexpr tarq::log_ctx features_log("desktop plugin features");

constexpr const char* tr_desktop = "desktop";
constexpr int32_t view_quality_write_option = 7;
constexpr int64_t default_whiteboard_timeout_s = 10;
const std::string whiteboard_timeout_prefix = "WhiteboardTimeout=";

// "optimize.resolution" values of the resolution actions.
constexpr int32_t stat_query_check = 1;
constexpr int32_t stat_optimal_found = 2;
constexpr int32_t stat_change_done = 3;
constexpr int32_t stat_change_other = 4;

element number(int64_t v) {
    element e;
    e.make_number() = v;
    return e;
}

element text(const std::string& v) {
    element e;
    e.make_string() = v;
    return e;
}

// A payload that is no object, or lacks the member, gives a shared empty element, so calls can be
// nested without checks. Otherwise the reference points into the payload and lives only as long as
// it does.
const element& member(const element& payload, const char* name) {
    static const element none;
    const element* m = payload.object_members() ? payload.find(name) : nullptr;
    return m ? *m : none;
}

// An absent member reads as empty text, so callers cannot tell it from one that is present but
// empty.
std::string member_text(const element& payload, const char* name) {
    std::string out;
    member(payload, name).get_string(out);
    return out;
}

// A refused action is shown to the user as a message, not answered as an error.
void refuse(desktop::socket_session& session, const char* what, const std::string& message) {
    TARQ_LOG(features_log, "%1%", what);
    element args;
    args.make_object()["text"].make_string() =
        plugin::get_translator().translate(tr_desktop, message);
    desktop::host_state::request_unanswered(session.root_node(), "message.async", args);
}

struct login {
    std::string user, domain;
};

// Without a domain the user name may carry one: "user@domain" or "domain\user".
// Azure AD names ("AzureAD\user@tenant") keep the at sign when the flag reads them.
login split_login(std::string user, std::string domain) {
    // Leading backslashes go first: "\\bob" becomes "bob". A name made only of backslashes becomes
    // empty.
    user.erase(0, user.find_first_not_of('\\'));
    // An explicit domain wins, and the user name then keeps any separator it contains.
    if (!domain.empty()) return {user, domain};
    const auto split_at = [&](char separator, bool user_first) {
        const std::size_t at = user.find(separator);
        // Splits at the first separator, and only with text on both sides: "bob@corp" gives user
        // "bob" and domain "corp", while "bob@" stays whole.
        if (at == std::string::npos || at == 0 || at + 1 == user.size()) return;
        std::string before = user.substr(0, at), after = user.substr(at + 1);
        domain = user_first ? after : before;
        user = user_first ? before : after;
    };
    const bool has_backslash = user.find('\\') != std::string::npos;
    // With the flag on, "AzureAD\ann@t" skips this split and becomes user "ann@t" in domain
    // "AzureAD". With it off the at sign wins, giving user "AzureAD\ann" in domain "t", and the
    // backslash is not tried because a domain is already set.
    if (!desktop::flags::azuread_usernames.enabled() || !has_backslash) split_at('@', true);
    if (domain.empty()) split_at('\\', false);
    // The dot is the Windows notation for the local machine, so a plain "bob" means a local
    // account.
    if (domain.empty()) domain = ".";
    return {user, domain};
}

// Writes nothing when there is no node. Key and value cross the interface as bare pointers, each
// paired with the operations table for its type.
void write_with_option(plugin_abi::host_state_node* node, const std::string& key,
                       const element& value, int32_t option) {
    if (node)
        node->set_with_option(tarq_abi::string_ops(), &key, tarq_abi::element_ops(), &value,
                              option);
}

} // namespace

tarq::refc_obj<desktop_socket> desktop_socket::options_state_callback::socket() {
    // The lock spans reading socket_ and taking the reference, so the caller can use the socket
    // for the whole action. The result can be null, which on_request checks.
    std::lock_guard<std::mutex> g(lock_);
    return tarq::refc_obj<desktop_socket>(socket_);
}

tarq::fut<element> desktop_socket::options_state_callback::call_async(const std::string& name,
                                                                      const element& payload) {
    return on_query(name, payload);
}

tarq::fut<element> desktop_socket::options_state_callback::on_query(const std::string& name,
                                                                    const element& payload) {
    if (name == "query_resolutions.check") {
        desktop::record_optimize_resolution(stat_query_check);
        return plugin::state::request(node(), "query_resolutions.remote", payload, 0);
    }
    if (name == "change_resolution.check") {
        auto reply = plugin::state::request(node(), "change_resolution.remote", payload, 0);
        // This task only counts the outcome; the caller gets the same future back. The status is
        // tested before get(), so a failed request, a reply that is no number and a 0 all count as
        // stat_change_other.
        tarq::start_xtask(tarq::inline_executor(), reply, [](tarq::fut<element> done) {
            int64_t changed = 0;
            const bool is_number =
                done.status() == tarq::fut_done && done.get().get_number(changed);
            desktop::record_optimize_resolution(is_number && changed != 0 ? stat_change_done
                                                                          : stat_change_other);
        });
        return reply;
    }
    // The call names the base class because this class's own call_async leads straight back to
    // on_query.
    return state_callback_proxy::call_async(name, payload);
}

element desktop_socket::options_state_callback::on_request(const std::string& name,
                                                           const element& payload) {
    auto s = socket();
    if (!s) return {};
    desktop::socket_session& session = s->session();
    if (name == "request") return s->request_view(payload);
    if (name == "stream") {
        // With the flag on the caller learns the outcome as 1 or 0; with it off, a refusal and a
        // success both answer with an empty element.
        const bool reply_number = desktop::flags::streaming_reply.enabled();
        if (session.setting("stream") != "true") {
            refuse(session, "streaming is disabled",
                   "[]You are not allowed to share your desktop. Please contact your system "
                   "administrator.");
            return reply_number ? number(0) : element();
        }
        desktop::sink::options_map options;
        desktop::host_state::element_to_string_map(payload, options);
        const bool started = s->start_streaming(options);
        return reply_number ? number(started ? 1 : 0) : element();
    }
    if (name == "admin_enable") {
        s->request_admin_mode(payload);
    } else if (name == "restart_enable") {
        // Only the peer is told here; this side's restart state stays untouched.
        s->send_name_packet("restart_init");
    } else if (name == "restart_stop") {
        s->send_name_packet("restart_stop");
    } else if (name == "req_reboot") {
        const std::string type = member_text(payload, "type");
        netbuf packet;
        // The peer pops the name, then the type, then the force flag. Only the text "true" forces,
        // and an absent type is sent as "normal".
        push_bool(packet, member_text(payload, "force") == "true");
        push_string(packet, type.empty() ? "normal" : type);
        push_string(packet, "req_reboot");
        s->send_packet(packet);
    } else if (name == "req_black_screen") {
        // The payload itself is the word. If it holds no text, the default stays and the peer is
        // asked to switch the black screen off.
        std::string word = "disable";
        payload.get_string(word);
        netbuf packet;
        push_bool(packet, word == "enable");
        push_string(packet, "req_black_screen");
        s->send_packet(packet);
    } else if (name == "set_whiteboard_timeout") {
        int64_t seconds = default_whiteboard_timeout_s;
        if (payload.kind() == zarnjson::kind_number) payload.get_number(seconds);
        // The value travels inside the command name: 25 gives "WhiteboardTimeout=25", and a
        // payload that is no number gives "WhiteboardTimeout=10".
        s->send_name_packet(whiteboard_timeout_prefix + std::to_string(seconds));
    } else if (name == "query_resolutions") {
        return vask::resolution::get_manager()->query_resolutions();
    } else if (name == "query_resolutions.local") {
        return vask::resolution::get_manager()->query_local();
    } else if (name == "calculate_optimal_resolution") {
        return optimal_resolution(payload);
    } else if (name == "change_resolution") {
        return change_resolution(payload);
    } else if (name == "reset_input_settings") {
        // Passing false leaves the viewed stream in the map. Without a viewed stream nothing
        // happens.
        if (auto viewer = s->view_sink(false)) s->reset_input_settings(viewer.get());
    }
    return {};
}

// Answers with an object holding the chosen size and the remote monitor's name, or with empty text
// when no resolution fits. Only a found size is counted in the statistics.
element desktop_socket::options_state_callback::optimal_resolution(const element& payload) {
    vask::Size size{};
    if (!vask::choose_resolution(member(payload, "local_monitor"),
                                 member(payload, "remote_monitor"),
                                 member_text(payload, "method") == "optimal_dpi", size))
        return text("");
    element out;
    auto& m = out.make_object();
    m["width"].make_number() = size.w;
    m["height"].make_number() = size.h;
    m["name"].make_string() = member_text(member(payload, "remote_monitor"), "name");
    desktop::record_optimize_resolution(stat_optimal_found);
    return out;
}

// The list of local monitors is saved before the first change, so that the
// stream runner can restore it when the stream ends.
element desktop_socket::options_state_callback::change_resolution(const element& payload) {
    static const std::string saved_key = "local.resolutions";
    try {
        auto* manager = vask::resolution::get_manager();
        element saved;
        // A saved list means an earlier change was made. It is passed on and not replaced, so it
        // still describes the monitors as they were before the first change.
        if (desktop::host_state::get(node(), saved_key, saved) && saved.array_items()) {
            manager->change_resolution(payload, saved, false);
            return number(1);
        }
        // Queried before the change, since afterwards the list would show the new mode. It is
        // stored only once the change went through without throwing, so after a failed first
        // attempt the next one counts as first again.
        const element current = manager->query_local();
        manager->change_resolution(payload, current, true);
        desktop::host_state::set(node(), saved_key, current);
        return number(1);
    } catch (...) {
        return number(0);
    }
}

// ---- the socket's side of the actions -----------------------------------------------

element desktop_socket::request_view(const element& payload) {
    if (session_->setting("view") != "true") {
        refuse(*session_, "viewing is disabled",
               "[]You are not allowed to view remote desktop. Please contact your system "
               "administrator.");
        return {};
    }
    desktop::notify(*session_, "has requested desktop viewing.");
    desktop::sink::options_map options;
    desktop::host_state::element_to_string_map(payload, options);
    // If both qualities are "true", best quality wins; if neither is, the stored view quality
    // stays as it was.
    const bool best = options["best_quality"] == "true";
    if (best || options["high_speed"] == "true")
        write_with_option(session_->root_node(), "desktop.view_quality",
                          text(best ? "best_quality" : "high_speed"), view_quality_write_option);
    const bool control = options["control"] == "true";
    // start_ completes only after the delay armed in connected_and_running, so a view requested
    // earlier waits for it. The reference keeps the socket alive until then.
    tarq::refc_obj<desktop_socket> self(this);
    // A socket closed before its start fails the future: nothing is sent then.
    tarq::start_xtask(tarq::inline_executor(), start_, [self, control](tarq::fut<int> started) {
        if (started.status() == tarq::fut_done) self->send_show_desktop(control);
    });
    return {};
}

// The password travels only inside the packet: nothing of it is logged.
void desktop_socket::request_admin_mode(const element& payload) {
    if (!caps_) tarq::raise_error_in("get");
    // When is_admin is set, or the caller asks for a remote dialog, the login in the payload is
    // not read and the packet carries blank fields with the dialog flag set.
    bool remote_dialog = caps_->is_admin.load() != 0;
    if (!remote_dialog) remote_dialog = member_text(payload, "remote_dialog") == "true";
    login who;
    std::string password;
    if (!remote_dialog) {
        who = split_login(member_text(payload, "username"), member_text(payload, "domain"));
        password = member_text(payload, "password");
    }
    // The peer pops the command name, then user, domain, password and the dialog flag. The login
    // fields are pushed in both cases, so the layout does not depend on the dialog choice.
    netbuf packet;
    push_string(packet, "admin_pwd");
    push_string(packet, "");
    push_bool(packet, remote_dialog);
    push_string(packet, password);
    push_string(packet, who.domain);
    push_string(packet, who.user);
    push_string(packet, "admin_pwd");
    send_packet(packet);
}
