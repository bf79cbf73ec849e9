/*
 * Sends short texts to two places: the host's session window, through the session object's notice
 * call, and the peer's side, through a request on the root node. Local texts pass from notify
 * through host_message to hand_notice, which drops them without a session.
 */
#include "desktop_plugin/session/socket_notices.h"

#include "desktop_plugin/flags.h"
#include "desktop_plugin/session/host_state.h"
#include "desktop_plugin/session/socket_session.h"
#include "foundation/abi/notice_map.h"
#include "foundation/abi/plugin.h"

namespace desktop {

namespace {

constexpr const char* tr_desktop = "desktop";
constexpr const char* remote_title = "[]Remote desktop";

void request_remote_message(plugin_abi::host_state_node* root, const zarnjson::element& args) {
    host_state::request_unanswered(root, "message.remote", args);
}

} // namespace

void hand_notice(plugin_abi::host_session_ifc* session, const notice_map& notice) {
    if (session) session->notice(plugin_abi::notice_map_ops(), &notice);
}

void host_message(plugin_abi::host_session_ifc* session, const std::string& text) {
    hand_notice(session, {{"text", text}, {"header", "simple"}, {"translate", "true"}});
}

void notify(socket_session& session, const std::string& text) {
    if (auto s = session.host_session()) host_message(s.get(), text);
}

void show_remote_message(socket_session& session, const std::string& text) {
    // The request travels over the root node, which drop_host_objects does not release, so this
    // test is what stops messages after the host session is gone.
    if (!session.host_session()) return;
    plugin_abi::host_state_node* root = session.root_node();
    // With the flag on, the raw text and title go into a tr_context that builds the arguments;
    // otherwise both are translated here first.
    if (flags::remote_message_context.enabled()) {
        plugin::tr_context tr(plugin::get_translator(), tr_desktop);
        tr.add("text", text);
        tr.add("title", remote_title);
        request_remote_message(root, tr.args());
        return;
    }
    tarq::tr_callback& t = plugin::get_translator();
    zarnjson::element args;
    auto& members = args.make_object();
    members["title"].make_string() = t.translate(tr_desktop, remote_title);
    members["text"].make_string() = t.translate(tr_desktop, text);
    request_remote_message(root, args);
}

} // namespace desktop
