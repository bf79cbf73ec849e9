/*
 * Turns daemon requests into packets, sends them through os_ipc and unpacks the replies. Each
 * request pushes its arguments first and its name last, and each reply is popped in a fixed order,
 * so both orders are part of the protocol with the service. Every request passes through transact,
 * which strips the error text from the reply or raises it. check_version works on any ifc, not
 * just this client, and decides from the version request alone.
 */
#include <unistd.h>

#include "daemon/client/ifc.h"
#include "daemon/client/safe_id.h"
#include "daemon/flags.h"
#include "daemon/os/os_ipc.h"
#include "daemon/site_error.h"
#include "foundation/io/packet.h"
#include "foundation/log/log.h"
#include "foundation/text/number_ranges.h"

namespace daemon_client {

namespace {

const tarq::log_ctx daemon_log("daemon");
using daemon_impl::flags::raise_version;
using daemon_impl::flags::version_3;

constexpr int site_unsafe_package_id = 219;
constexpr int site_unsafe_start_id = 250;
constexpr int site_unsafe_delete_id = 282;

// Throws at the first unsafe id, before a packet is built, so such an id never reaches the
// service. The text depends on the site alone: 219 says "unsafe package id", 250 and 282 say
// "unsafe instance id", whichever id of the list failed.
void require_safe(std::initializer_list<const std::string*> ids, int site) {
    for (const std::string* id : ids) {
        if (is_safe_id(*id)) continue;
        TARQ_LOG(daemon_log, "unsafe id");
        throw daemon_impl::site_error(
            site == site_unsafe_package_id ? "unsafe package id" : "unsafe instance id", site);
    }
}

class ipc_ifc_ final : public ifc {
  public:
    bool check(const std::string& package_id) override {
        require_safe({&package_id}, site_unsafe_package_id);
        std::string request;
        string_packet::push_string(request, package_id);
        string_packet::push_cstr(request, "check");
        std::string reply = transact(request);
        bool installed = false;
        string_packet::pop_bool(reply, installed);
        return installed;
    }

    // The path is sent without require_safe, because a path with separators could never pass the
    // id rule.
    std::string install(const std::string& package_path, bool& changed) override {
        std::string request;
        string_packet::push_string(request, package_path);
        string_packet::push_cstr(request, "install");
        std::string reply = transact(request);
        std::string id;
        string_packet::pop_string(reply, id);
        string_packet::pop_bool(reply, changed);
        return id;
    }

    std::string start(const std::string& instance_id, const std::string& package_id,
                      const std::string& command_id,
                      const std::map<std::string, std::string>& options, int32_t& exit_code,
                      const daemon_impl::pipe_info*) override {
        require_safe({&instance_id, &package_id, &command_id}, site_unsafe_start_id);
        std::string caller_pid;
        // The caller's pid is packed into a small packet of its own, which then travels as one
        // string of the request. The caller parameter stays unused on this side.
        string_packet::push_ulong(caller_pid, static_cast<uint64_t>(::getpid()));
        std::string request;
        string_packet::push_string(request, caller_pid);
        for (const auto& [key, value] : options) {
            string_packet::push_string(request, key);
            string_packet::push_string(request, value);
        }
        // The count follows the pairs. Options a=1 and b=2 are pushed as a, 1, b, 2 and then the
        // number 2, followed by command id, package id, instance id and "start".
        string_packet::push_ulong(request, options.size());
        string_packet::push_string(request, command_id);
        string_packet::push_string(request, package_id);
        string_packet::push_string(request, instance_id);
        string_packet::push_cstr(request, "start");
        std::string reply = transact(request);
        std::string record;
        string_packet::pop_string(reply, record);
        string_packet::pop_int32(reply, exit_code);
        return record;
    }

    void delete_instance(const std::string& instance_id) override {
        require_safe({&instance_id}, site_unsafe_delete_id);
        std::string request;
        string_packet::push_string(request, instance_id);
        string_packet::push_cstr(request, "delete");
        (void)transact(request);
    }

    std::string version(int64_t& version, std::string& info, std::string* runtime) override {
        version = 0;
        std::string request;
        // Tells the service which protocols this client speaks; "3" is offered only while its flag
        // is on.
        string_packet::push_cstr(request, version_3.enabled() ? "1,2,3" : "1,2");
        string_packet::push_cstr(request, "version");
        std::string reply = transact(request);
        string_packet::pop_int64(reply, version);
        string_packet::pop_string(reply, info);
        std::string runtime_folder, protocols;
        // An older service ends its reply after the info.
        if (runtime || !reply.empty()) {
            // A caller that passes runtime needs the folder, so the pop is tried even when the
            // reply has ended. Without runtime the folder is still popped when present, since the
            // protocol list lies behind it.
            string_packet::pop_string(reply, runtime_folder);
            if (!reply.empty()) string_packet::pop_string(reply, protocols);
            if (runtime) *runtime = runtime_folder;
        }
        return protocols;
    }
};

// The object has no data members, so all callers can share it without one request affecting
// another.
ipc_ifc_ client;

} // namespace

ifc& ipc_client() {
    return client;
}

std::string transact(const std::string& request) {
    std::string reply = daemon_impl::os_ipc::instance().transact(request);
    std::string error;
    // The error text is the first field of every reply. Once it is popped, the rest starts with
    // the first result of the request.
    string_packet::pop_string(reply, error);
    if (!error.empty()) throw tarq::exception(error);
    return reply;
}

std::string check_version(ifc& target, std::string* runtime) {
    int64_t version = 0;
    std::string info;
    const std::string protocols = target.version(version, info, runtime);
    bool compatible = false;
    // Any version other than 1 is refused whatever the flags say, with a reason such as "wrong
    // version: 2 info: ...". For version 1, the protocol list counts only while raise_version is
    // on; it must then match "3" or "2", depending on version_3.
    if (version == 1)
        compatible = !raise_version.enabled() ||
                     tarq::ranges_match(protocols, version_3.enabled() ? "3" : "2");
    if (compatible) return {};
    return "wrong version: " + std::to_string(version) + " info: " + info + " proto: " + protocols;
}

} // namespace daemon_client
