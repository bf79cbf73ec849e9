/*
 * Answers the host view's named requests on a session's state node and passes the peer's rpc
 * packets on. alloc_file_ops ties one handler to a callback object and subscribes the names; a
 * request then goes through call_async into handle_callback_ex. There the name decides: run the
 * command locally, forward it to the peer for ".remote", or answer at once for the permission and
 * the audit history. File commands are wrapped in an audit request, whose finish makes the reply.
 */
#include "ft_session/file_manager/file_ops.h"

#include <atomic>

#include "foundation/io/netbuf.h"
#include "foundation/json/zarnjson.h"
#include "foundation/task/scheduler_pool.h"
#include "foundation/task/task.h"
#include "foundation/text/strings.h"
#include "ft_session/audit/audit.h"
#include "ft_session/common/v4_impl.h"
#include "ft_session/file_manager/commands.h"
#include "ft_session/file_manager/incoming_requests.h"
#include "ft_session/session/socket_flags.h"
#include "ft_session/session/transfer_session.h"

namespace ft_file {

namespace {

using zarnjson::element;
using request_ref = tarq::refc_obj<ft_audit::audit_request>;

constexpr const char* remote_suffix = ".remote";

// Process-wide: keys of two connections never meet in one session's values.
std::atomic<uint64_t> g_blob_counter{0};

// The counter is incremented atomically before use, so the first key is "blob_1" and two threads
// never get the same one.
std::string next_blob_key() {
    return "blob_" + std::to_string(++g_blob_counter);
}

// Raises instead of returning null, so callers may use the reference at once.
ft_audit::audit_ifc& audit_of(const handler_ref& handler) {
    auto* audit = handler->audit();
    if (!audit) tarq::raise_error_in("audit");
    return *audit;
}

// What the audit request's finish makes of the command's outcome.
tarq::fut<element> finished(const request_ref& request, const tarq::fut<element>& result) {
    // start_catch turns a failure into an ordinary element_result, so the continuation runs for
    // both outcomes and the audit request is finished either way.
    return tarq::start_task(
        tarq::inline_executor(),
        [request](const element_result& outcome) {
            // Index 1 is the reply and 2 the exception; with neither, the request is finished as
            // failed with an empty exception.
            if (outcome.index() == 1) return request->finish(outcome.first());
            return request->finish_failed(outcome.index() == 2 ? outcome.second()
                                                               : tarq::exception());
        },
        tarq::start_catch(tarq::inline_executor(), result));
}

// Called before an audit request is created, so a peer without rpc leaves none behind.
void need_peer_rpc(const handler_ref& handler) {
    if (!handler->service().has_rpc()) tarq::raise_error_in("handle_callback_ex");
}

tarq::fut<element> done(element value) {
    tarq::fut<element> f;
    f.set_value(std::move(value));
    return f;
}

} // namespace

// Being listed here only gets a name subscribed; handle_callback_ex chooses by name on its own, so
// a new request needs handling there too.
const std::vector<std::string>& file_ops::request_names() {
    static const std::vector<std::string> names = {"list",
                                                   "mv",
                                                   "mkdir",
                                                   "rm",
                                                   "mv.remote",
                                                   "mkdir.remote",
                                                   "rm.remote",
                                                   "list.remote",
                                                   "send_dest",
                                                   "send_dest.remote",
                                                   "desktop_directory",
                                                   "desktop_directory.remote",
                                                   "drop_location.remote",
                                                   "drop_location",
                                                   "message.remote",
                                                   "permission",
                                                   "permission.remote",
                                                   "audit.history"};
    return names;
}

tarq::refc_obj<file_ops>
file_ops::alloc_file_ops(const tarq::refc_obj<ft::transfer_session>& session,
                         const tarq::refc_obj<ft_common::v4_ifc>& service) {
    tarq::refc_obj<file_ops> ops(new file_ops);
    auto node = ft_common::open_state(session->plugin_node(), "");
    // Without a node there is nothing to subscribe on, so this stops before a handler is made.
    if (!node) tarq::raise_error_in("alloc_file_ops");
    auto handler = tarq::make_refc<callback_handler>(service, session->audit());
    ops->callback_ = tarq::make_refc<options_state_callback>(node.get(), handler);
    for (const auto& name : request_names())
        ops->callback_->subscribe(name);
    return ops;
}

file_ops::~file_ops() = default;

handler_ref file_ops::handler() const {
    return callback_->handler();
}

void file_ops::on_rpc(netbuf& packet) {
    on_rpc_frame(handler(), packet);
}

void file_ops::unsupported_callback_ex() {
    tarq::raise_error_in("handle_callback_ex");
}

void file_ops::close() {
    callback_->unsubscribe_all();
}

file_ops::options_state_callback::options_state_callback(plugin_abi::host_state_node* node,
                                                         const handler_ref& handler)
    : plugin::state_callback_proxy(tarq::scheduler_pool().post, tarq::scheduler_pool().context),
      handler_(handler) {
    set_node(node);
}

tarq::fut<element> file_ops::options_state_callback::call_async(const std::string& name,
                                                                const element& payload) {
    auto result = handle_callback_ex(handler_, name, payload);
    // The empty continuation does no work: its capture keeps the handler referenced until result
    // is final, even if this object goes away first.
    if (ft::flags::command_executor_holds.enabled())
        tarq::start_xtask(tarq::inline_executor(), result,
                          [held = handler_](tarq::fut<element>) {});
    return result;
}

// Unknown names and a missing audit or peer rpc are thrown from here directly, not returned as a
// failed future.
tarq::fut<element> file_ops::handle_callback_ex(const handler_ref& handler, const std::string& name,
                                                const element& payload) {
    auto& service = handler->service();
    if (is_file_system_command(name)) {
        auto request = audit_of(handler).create_request(name, payload, false);
        // Copied because send_dest adds an id; the audit request was made from the payload as it
        // came.
        element argument = payload;
        if (name == "send_dest") {
            request->suppress();
            argument.at_path("event_group_id").make_string() = request->id();
        }
        return finished(
            request, run_command(handler, name, argument, command_permitted(handler, name), false));
    }
    if (tarq::ends_with(name, remote_suffix)) {
        need_peer_rpc(handler);
        // For example "mv.remote" is cut at index 2 and leaves "mv", the method name sent to the
        // peer.
        const std::string method = name.substr(0, name.find(remote_suffix));
        // These two go out without an audit request here; "message" becomes "message.async", the
        // name dispatch_rpc accepts.
        if (method == "message" || method == "permission")
            return send_rpc_request(handler, method == "message" ? "message.async" : "permission",
                                    payload);
        if (!is_file_system_command(method)) throw tarq::exception("unknown cmd");
        auto request = audit_of(handler).create_request(name, payload, false);
        if (method != "send_dest")
            return finished(request, send_rpc_request(handler, method, payload));
        request->suppress();
        // The id is stored under a fresh key before the request leaves, so the key already has its
        // value when the peer answers; the argument carries the key and not the id.
        const std::string blob = next_blob_key();
        service.set_value(blob, request->id());
        element argument = payload;
        argument.at_path("remote_rpc_blob").make_string() = blob;
        return finished(request, send_rpc_request(handler, method, argument));
    }
    if (name == "permission") {
        const std::string action = payload.get_string_at("action", "");
        // Other actions are rejected before an audit request exists or the setting changes.
        if (action != "grant" && action != "revoke") throw tarq::exception("unknown cmd");
        auto request = audit_of(handler).create_request(name, payload, false);
        // gate_incoming_request reads this same setting, so a grant here can spare the peer's next
        // command the consent dialog.
        service.set_files_managed_remotely(action == "grant");
        return done(request->finish(status_ok_reply()));
    }
    if (name == "audit.history") return done(audit_of(handler).query_history(payload));
    throw tarq::exception("unknown cmd");
}

} // namespace ft_file
