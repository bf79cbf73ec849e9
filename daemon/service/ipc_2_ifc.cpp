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

// One request as it is unpacked, judged and served; each step reads and
// fills only the fields of its request.
struct call {
    intptr_t connection = 0;
    const instance_owners* owners = nullptr;
    std::string id, path, package, command, remote;
    options_t options;
    int64_t in_pid = 0;
    pipe_info caller;
};

// Unpacking the arguments.

void unpack_id(std::string& request, call& c) {
    c.id = daemon_client::pop_safe_id(request);
}

void unpack_path(std::string& request, call& c) {
    string_packet::pop_string(request, c.path);
}

void unpack_start(std::string& request, call& c) {
    c.id = daemon_client::pop_safe_id(request);
    c.package = daemon_client::pop_safe_id(request);
    c.command = daemon_client::pop_safe_id(request);
    c.options = pop_options(request);
    c.in_pid = pop_caller_pid(request);
}

void unpack_remote(std::string& request, call& c) {
    try {
        string_packet::pop_string(request, c.remote);
    } catch (const tarq::exception&) {
        // Older clients send no protocol list; it only goes to the log.
    }
}

// Who may ask: each rule reads the caller from the kernel itself; a refusal
// throws not_allowed.

void anyone(call&) {}

// A desktop user may install a signed package (restart and resume needs
// one); a caller without a session of its own, such as a service account,
// may not. Every install names who asked for it.
void root_or_session_owner(call& c) {
    c.caller = caller_of(c.connection);
    if (c.caller.uid != root_uid) {
        const auto owner = c.caller.session.empty()
                               ? std::nullopt
                               : session_lookup::instance().owner_of_session(c.caller.session);
        if (!owner || *owner != c.caller.uid) refuse("install", c.caller);
    }
    TARQ_LOG(dispatch_log, "install of %1% for uid %2% pid %3% session %4%", c.path, c.caller.uid,
             c.caller.pid, c.caller.session);
}

// The caller is the process it names; one other than root starts only into a
// session of its own user. The checked session leaves the client's options
// and goes with the caller, so the service never takes it for a client
// option, keeps it with a record and checks it again at every start.
void root_or_into_own_session(call& c) {
    c.caller = caller_of(c.connection);
    pipe_info& caller = c.caller;
    TARQ_LOG(dispatch_log, "pipe info pid:%1% session:%2% in_pid:%3% is_admin:%4%", caller.pid,
             caller.session, c.in_pid, caller.is_admin ? 1 : 0);
    if (c.connection != 0 && caller.pid != c.in_pid)
        throw site_error("input pid is invalid", site_invalid_pid);
    const auto requested = c.options.find(session_option);
    std::string target = requested == c.options.end() ? "" : requested->second;
    if (caller.uid == root_uid) return;
    if (requested != c.options.end()) c.options.erase(requested);
    if (target == caller_session)
        target = caller.session;
    else if (target.empty() || target == console_session)
        target = session_lookup::instance().console_session();
    const auto owner =
        target.empty() ? std::nullopt : session_lookup::instance().owner_of_session(target);
    if (!owner || *owner != caller.uid) refuse("start into session " + target, caller);
    caller.start_session = target;
}

// Without owners nobody but root deletes.
void root_or_creator(call& c) {
    c.caller = caller_of(c.connection);
    if (c.caller.uid == root_uid) return;
    const auto creator = c.owners ? c.owners->creator_of(c.id) : std::nullopt;
    if (!creator || *creator != c.caller.uid) refuse("delete of " + c.id, c.caller);
}

// Serving: one call of the service's interface, its results the reply.

void serve_check(daemon_client::ifc& target, call& c, std::string& reply) {
    string_packet::push_bool(reply, target.check(c.id));
}

void serve_install(daemon_client::ifc& target, call& c, std::string& reply) {
    // The package becomes code that root runs: for anyone but root only with
    // the production key. Verification runs within this call.
    const production_key_only only_production(c.caller.uid != root_uid);
    bool changed = false;
    const std::string id = target.install(c.path, changed);
    string_packet::push_bool(reply, changed);
    string_packet::push_string(reply, id);
}

void serve_start(daemon_client::ifc& target, call& c, std::string& reply) {
    int32_t exit_code = 0;
    const std::string record =
        target.start(c.id, c.package, c.command, c.options, exit_code, &c.caller);
    string_packet::push_int32(reply, exit_code);
    string_packet::push_string(reply, record);
}

void serve_delete(daemon_client::ifc& target, call& c, std::string& reply) {
    target.delete_instance(c.id);
    string_packet::push_cstr(reply, "");
}

void serve_version(daemon_client::ifc& target, call& c, std::string& reply) {
    TARQ_LOG(dispatch_log, "remote version: %1%", c.remote);
    int64_t version = 0;
    std::string info, runtime;
    const std::string protocols = target.version(version, info, &runtime);
    string_packet::push_string(reply, protocols);
    string_packet::push_string(reply, runtime);
    string_packet::push_string(reply, info);
    string_packet::push_int64(reply, version);
}

struct request_rule {
    std::string_view word;
    void (*unpack)(std::string& request, call& c);
    void (*who_may_ask)(call& c);
    void (*serve)(daemon_client::ifc& target, call& c, std::string& reply);
};

// The whole policy: every request the service serves, who may ask it and its
// handler, applied in that order. A request this installation does not allow
// is refused before it is read; one missing here is unknown. The service
// checks a start's session again (service::start), and the package verifies
// with the production key alone for an install not asked by root.
// clang-format off
constexpr request_rule requests[] = {
    // request   arguments      who may ask               handler
    {"check",    unpack_id,     anyone,                   serve_check},
    {"install",  unpack_path,   root_or_session_owner,    serve_install},
    {"start",    unpack_start,  root_or_into_own_session, serve_start},
    {"delete",   unpack_id,     root_or_creator,          serve_delete},
    {"version",  unpack_remote, anyone,                   serve_version},
};
// clang-format on

void dispatch(const std::string& word, intptr_t connection, std::string& request,
              daemon_client::ifc& target, const instance_owners* owners, std::string& reply) {
    if (!daemon_service::installation::get().is_command_allowed(word))
        throw tarq::exception(not_allowed);
    for (const request_rule& rule : requests) {
        if (rule.word != word) continue;
        call c;
        c.connection = connection;
        c.owners = owners;
        rule.unpack(request, c);
        rule.who_may_ask(c);
        rule.serve(target, c, reply);
        return;
    }
    throw site_error("unknown command", site_unknown_command);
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
