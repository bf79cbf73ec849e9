#include "daemon/service/ipc_2_ifc.h"

#include <map>

#include "daemon/callers/pipe_info.h"
#include "daemon/callers/session_lookup.h"
#include "daemon/client/ifc.h"
#include "daemon/client/safe_id.h"
#include "daemon/install/installation.h"
#include "daemon/package/verify.h"
#include "daemon/site_error.h"
#include "foundation/io/packet.h"
#include "foundation/log/log.h"

namespace daemon_impl {

namespace {

const tarq::log_ctx dispatch_log("ipc_2_ifc");
constexpr int site_invalid_pid = 159;
constexpr int site_unknown_command = 184;
constexpr const char* not_allowed = "Command is not allowed.";
// Start options that name the target session.
constexpr const char* session_option = "session";
constexpr std::string_view caller_session = "%DAEMON_PIPE_SESSION%";
constexpr std::string_view console_session = "console";

using options_t = std::map<std::string, std::string>;

[[noreturn]] void refuse(std::string_view what, const pipe_info& caller) {
    TARQ_LOG(dispatch_log, "refused %1% for uid %2%", std::string(what), caller.uid);
    throw tarq::exception(not_allowed);
}

pipe_info caller_of(intptr_t connection) {
    pipe_info caller;
    get_pipe_info(connection, caller);
    return caller;
}

// A caller other than root starts only into a session of its own user. The
// checked session leaves the client's options and goes with the caller, so
// the service never takes it for a client option, keeps it with a record and
// checks it again at every start.
void authorize_start(pipe_info& caller, options_t& options) {
    const auto requested = options.find(session_option);
    std::string target = requested == options.end() ? "" : requested->second;
    if (caller.uid == root_uid) return;
    if (requested != options.end()) options.erase(requested);
    if (target == caller_session)
        target = caller.session;
    else if (target.empty() || target == console_session)
        target = session_lookup::instance().console_session();
    const auto owner =
        target.empty() ? std::nullopt : session_lookup::instance().owner_of_session(target);
    if (!owner || *owner != caller.uid) refuse("start into session " + target, caller);
    caller.start_session = target;
}

// A desktop user may install a signed package (restart and resume needs
// one); a caller without a session of its own, such as a service account,
// may not. Every install names who asked for it.
void authorize_install(const pipe_info& caller, const std::string& path) {
    if (caller.uid != root_uid) {
        const auto owner = caller.session.empty()
                               ? std::nullopt
                               : session_lookup::instance().owner_of_session(caller.session);
        if (!owner || *owner != caller.uid) refuse("install", caller);
    }
    TARQ_LOG(dispatch_log, "install of %1% for uid %2% pid %3% session %4%", path, caller.uid,
             caller.pid, caller.session);
}

options_t pop_options(std::string& request) {
    options_t options;
    uint64_t count = 0;
    string_packet::pop_ulong(request, count);
    for (uint64_t i = 0; i < count; ++i) {
        std::string key, value;
        string_packet::pop_string(request, value);
        string_packet::pop_string(request, key);
        options.emplace(std::move(key), std::move(value)); // the pair pushed last wins
    }
    return options;
}

int64_t pop_caller_pid(std::string& request) {
    std::string packed;
    string_packet::pop_string(request, packed);
    uint64_t pid = 0;
    string_packet::pop_ulong(packed, pid);
    return static_cast<int64_t>(pid);
}

void serve_start(intptr_t connection, std::string& request, daemon_client::ifc& target,
                 std::string& reply) {
    const std::string instance = daemon_client::pop_safe_id(request);
    const std::string package = daemon_client::pop_safe_id(request);
    const std::string command = daemon_client::pop_safe_id(request);
    options_t options = pop_options(request);
    const int64_t in_pid = pop_caller_pid(request);
    pipe_info caller = caller_of(connection);
    TARQ_LOG(dispatch_log, "pipe info pid:%1% session:%2% in_pid:%3% is_admin:%4%", caller.pid,
             caller.session, in_pid, caller.is_admin ? 1 : 0);
    if (connection != 0 && caller.pid != in_pid)
        throw site_error("input pid is invalid", site_invalid_pid);
    authorize_start(caller, options);
    int32_t exit_code = 0;
    const std::string record =
        target.start(instance, package, command, options, exit_code, &caller);
    string_packet::push_int32(reply, exit_code);
    string_packet::push_string(reply, record);
}

void dispatch(const std::string& word, intptr_t connection, std::string& request,
              daemon_client::ifc& target, const instance_owners* owners, std::string& reply) {
    if (!daemon_service::installation::get().is_command_allowed(word))
        throw tarq::exception(not_allowed);
    if (word == "check") {
        const std::string id = daemon_client::pop_safe_id(request);
        string_packet::push_bool(reply, target.check(id));
    } else if (word == "install") {
        std::string path;
        string_packet::pop_string(request, path);
        const pipe_info caller = caller_of(connection);
        authorize_install(caller, path);
        // The package becomes code that root runs: for anyone but root only
        // with the production key. Verification runs within this call.
        const production_key_only only_production(caller.uid != root_uid);
        bool changed = false;
        const std::string id = target.install(path, changed);
        string_packet::push_bool(reply, changed);
        string_packet::push_string(reply, id);
    } else if (word == "start") {
        serve_start(connection, request, target, reply);
    } else if (word == "delete") {
        const std::string id = daemon_client::pop_safe_id(request);
        const pipe_info caller = caller_of(connection);
        if (caller.uid != root_uid) {
            const auto creator = owners ? owners->creator_of(id) : std::nullopt;
            if (!creator || *creator != caller.uid) refuse("delete of " + id, caller);
        }
        target.delete_instance(id);
        string_packet::push_cstr(reply, "");
    } else if (word == "version") {
        std::string remote;
        try {
            string_packet::pop_string(request, remote);
        } catch (const tarq::exception&) {
        }
        TARQ_LOG(dispatch_log, "remote version: %1%", remote);
        int64_t version = 0;
        std::string info, runtime;
        const std::string protocols = target.version(version, info, &runtime);
        string_packet::push_string(reply, protocols);
        string_packet::push_string(reply, runtime);
        string_packet::push_string(reply, info);
        string_packet::push_int64(reply, version);
    } else {
        throw site_error("unknown command", site_unknown_command);
    }
}

} // namespace

std::string ipc_2_ifc(intptr_t connection, std::string& request, daemon_client::ifc* target,
                      const instance_owners* owners) {
    std::string word;
    try {
        string_packet::pop_string(request, word);
    } catch (...) {
        TARQ_LOG(dispatch_log, "received no command");
        return {};
    }
    std::string reply;
    std::string error;
    try {
        if (!target) tarq::raise_null_reference();
        dispatch(word, connection, request, *target, owners, reply);
    } catch (const tarq::exception& e) {
        error = e.what();
        TARQ_LOG(dispatch_log, "exception: %1%", error);
        reply.clear();
    } catch (...) {
        error = "NA";
        TARQ_LOG(dispatch_log, "exception: NA");
        reply.clear();
    }
    string_packet::push_string(reply, error);
    return reply;
}

} // namespace daemon_impl
