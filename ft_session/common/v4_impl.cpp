/*
 * Adapts a transfer session to the interface through which the audit and other file-transfer code
 * reach it. Most methods forward to the session or read and write keys in its host state nodes,
 * and requests to the host return futures for the answer. Permissions and flags are read anew on
 * each call, so a change in the state takes effect at once.
 */
#include "ft_session/common/v4_impl.h"

#include "foundation/abi/plugin.h"
#include "foundation/flag/static_item.h"
#include "foundation/io/netbuf.h"
#include "foundation/json/zarnjson.h"
#include "foundation/task/task.h"
#include "ft_engine/engine_entry.h"
#include "ft_engine/files/path_ops.h"
#include "ft_session/destination/destination_dir.h"
#include "ft_session/session/socket_flags.h"
#include "ft_session/session/transfer_session.h"

namespace ft_common {

namespace {

// On by default; it selects the message name in post_message().
const flag::static_item
    session_modal_dialogs("2021-10-15 PELMORA-5881 make file dialogs session modal", true);

// Passed as the last argument of a state request, to say whether the caller wants the answer.
constexpr uint8_t wait_for_answer = 1;
constexpr uint8_t no_answer_needed = 0;

zarnjson::element text_element(const std::string& text) {
    zarnjson::element e;
    e.make_string() = text;
    return e;
}

// An absent key reads as empty text, which files_managed_remotely() relies on to tell "not set"
// from "false".
std::string read_text(plugin_abi::host_state_node* node, const std::string& key) {
    std::string text;
    plugin::state::get_string(node, key, text);
    return text;
}

} // namespace

tarq_abi::ref<plugin_abi::host_state_node> open_state(plugin_abi::host_state_node* node,
                                                      const std::string& path) {
    // Checked here, so a missing node raises an exception before the call through it.
    if (!node) tarq::raise_null_reference();
    return tarq_abi::ref<plugin_abi::host_state_node>::adopt(
        node->child(tarq_abi::string_ops(), &path));
}

tarq::refc_obj<v4_ifc> v4_impl::make(ft::transfer_session* session) {
    return tarq::refc_obj<v4_ifc>(new v4_impl(session));
}

v4_impl::v4_impl(ft::transfer_session* session) : session_(session) {}

// Synced before it is handed out, for the permission read and the count update that use it.
tarq_abi::ref<plugin_abi::host_state_node> v4_impl::node_child() {
    auto child = open_state(session_->plugin_node(), "");
    child->sync();
    return child;
}

// A missing key, or a value that is not a boolean, reads as false, so a permission nobody set is
// not granted.
bool v4_impl::read_bool(const std::string& key) {
    zarnjson::element e;
    bool value = false;
    if (plugin::state::get(session_->plugin_node(), key, e)) e.get_bool(value);
    return value;
}

std::string v4_impl::start_transfer(const std::vector<std::string>& paths,
                                    const std::string& destination, bool remote_dialogs,
                                    const std::string& event_group,
                                    const std::string& request_key) {
    try {
        // No exception leaves this method: a transfer that could not start is reported as an empty
        // string, which callers must check for.
        return ft_impl::start_transfer(
            tarq::refc_obj<ft::transfer_session>(session_),
            {.ask = false, .type = ft_impl::remote_file_manager, .files = paths}, destination,
            remote_dialogs, event_group, request_key);
    } catch (...) {
        return "";
    }
}

bool v4_impl::win_session_inactive() {
    return ft_misc::win_session_inactive();
}

// Listing is read as the text "true" from the synced child node, sending and receiving as booleans
// from the plugin node. An unknown kind is refused.
bool v4_impl::is_permitted(const std::string& kind) {
    if (kind == "list")
        return plugin::state::get_as_string(node_child().get(), "file_transfer.list") == "true";
    if (kind == "send") return read_bool("permissions.send");
    if (kind == "recv") return read_bool("permissions.recv");
    return false;
}

tarq::fut<zarnjson::element> v4_impl::post_message(const zarnjson::element& message, bool remote,
                                                   bool async) {
    // remote takes precedence over async. A local message goes out as "message.async" only if
    // async is set and the flag is on; in the other local cases it is
    // "file_transfer.message.async".
    const char* name = remote                                     ? "file_transfer.message.remote"
                       : async && session_modal_dialogs.enabled() ? "message.async"
                                                                  : "file_transfer.message.async";
    return plugin::state::request(session_->root_node(), name, message, wait_for_answer);
}

tarq::fut<std::string> v4_impl::get_topic_link(const std::string& topic) {
    auto answer = plugin::state::request(session_->plugin_node(), "get_topic_link",
                                         text_element(topic), wait_for_answer);
    // Chained to the answer, so the caller gets a future at once. A reply that is not a string
    // becomes an empty link.
    return tarq::start_task(
        tarq::inline_executor(),
        [](zarnjson::element reply) {
            std::string text;
            return reply.kind() == zarnjson::kind_string && reply.get_string(text) ? text
                                                                                   : std::string();
        },
        answer);
}

std::string v4_impl::translate(const std::string& text) {
    return plugin::get_translator().translate("file_transfer", text);
}

std::string v4_impl::desktop_dir() {
    return ft::desktop_dir();
}

std::string v4_impl::destination_dir() {
    return ft::destination_dir(session_->root_node());
}

bool v4_impl::has_rpc() {
    return session_->caps.has_rpc.load();
}

bool v4_impl::has_rpc_v2() {
    return session_->caps.has_rpc_v2.load();
}

bool v4_impl::skip_permission_check() {
    return read_bool("permissions.skip_permission_check");
}

void v4_impl::set_remote_files_managed_by_me(bool on) {
    const std::string key = "permissions.remote_files_managed_by_me";
    // Written only on a change. A missing key counts as false, so switching off what was never set
    // leaves the key missing.
    if ((read_text(session_->plugin_node(), key) == "true") != on)
        plugin::state::set_bool(session_->plugin_node(), key, on);
}

void v4_impl::set_files_managed_remotely(bool on) {
    // Written even if unchanged, so that from the first call on files_managed_remotely() reports
    // the key as present.
    plugin::state::set_bool(session_->plugin_node(), "permissions.files_managed_remotely", on);
    if (!ft::flags::refresh_on_permission.enabled()) return;
    zarnjson::element notice;
    notice.at_path("action").make_string() = "notify_changed";
    // The permission travels as the text "true" or "false", not as a JSON boolean.
    notice.at_path("permission").make_string() = on ? "true" : "false";
    // Nobody waits for the answer: the future goes at once.
    (void)plugin::state::request(session_->plugin_node(), "permission.remote", notice,
                                 no_answer_needed);
}

bool v4_impl::files_managed_remotely(bool* present) {
    const std::string text =
        read_text(session_->plugin_node(), "permissions.files_managed_remotely");
    // Lets a caller tell a permission that was never set from one that is off; both return false.
    // present may be null.
    if (present) *present = !text.empty();
    return text == "true";
}

bool v4_impl::manager_opened() {
    return session_->manager_opened();
}

void v4_impl::set_manager_opened() {
    session_->set_manager_opened();
}

void v4_impl::open_event_log() {
    plugin::state::set_int(session_->plugin_node(), "eventlog_open", 1);
}

void v4_impl::set_value(const std::string& key, const std::string& value) {
    session_->set_value(key, value);
}

// An exception from the node passes through to the caller; the history's publish_count() catches
// it.
void v4_impl::set_audit_count(int64_t count) {
    plugin::state::set_int(node_child().get(), "audit.count", count);
}

bool v4_impl::is_client() {
    return session_->is_client();
}

bool v4_impl::send(const netbuf& packet) {
    return session_->send(packet);
}

// The audit uses this text as the key of its history, so connections that return the same text
// share one history.
std::string v4_impl::host_session_text() {
    std::string text;
    session_->host_session().operator->()->session_text(tarq_abi::string_out_ops(), &text);
    return text;
}

tarq::tr_callback& v4_impl::translator() {
    return plugin::get_translator();
}

} // namespace ft_common
