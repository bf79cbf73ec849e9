/*
 * Checks and installs packages and the service itself in background tasks, and reports each
 * outcome as a text that is empty on failure. failure_text is the border where exceptions become
 * log lines, so the task bodies can throw freely inside it. check_agent serves twice: before an
 * installation, to skip it, and after one, to confirm that the new service answers.
 */
#include "daemon/client/plugin_tasks.h"

#include <charconv>

#include "daemon/client/ifc.h"
#include "daemon/install/service_setup.h"
#include "daemon/package/manifest.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "foundation/json/zarnjson.h"
#include "foundation/log/log.h"
#include "foundation/task/scheduler_pool.h"
#include "foundation/task/task.h"

namespace daemon_service {

namespace {

const tarq::log_ctx daemon_log("daemon");

// Gives an empty text when f returns, the message of a tarq::exception, or "NA" for anything else
// thrown. No exception from f passes this point.
template <class F> std::string failure_text(F&& f) {
    try {
        f();
    } catch (const tarq::exception& e) {
        return e.what();
    } catch (...) {
        return "NA";
    }
    return {};
}

// The service installs for root and for a desktop user alike (it checks who
// asks), so no caller needs elevation here.
void install_package(const std::string& path, const std::string& id) {
    bool changed = false;
    // The service must report the id computed here from the manifest; otherwise the caller would
    // go on with an id that does not name what was installed.
    if (daemon_client::ipc_client().install(path, changed) != id)
        throw tarq::exception("package id changed");
}

std::string check_package(const std::string& path) {
    std::string id;
    const std::string error = failure_text([&] {
        zarnjson::element manifest;
        daemon_client::read_package(manifest, path);
        const std::string computed = daemon_client::package_id(manifest);
        TARQ_LOG(daemon_log, "checking id: %1% ...", computed);
        if (!daemon_client::ipc_client().check(computed)) {
            TARQ_LOG(daemon_log, "installing...");
            install_package(path, computed);
        }
        // Assigned last, so a throw in any earlier step leaves the id empty.
        id = computed;
    });
    if (!error.empty()) TARQ_LOG(daemon_log, "package check error: %1%", error);
    return error.empty() ? id : std::string();
}

struct credentials_t {
    std::string user, domain, password;
};

credentials_t read_credentials(const netbuf& packet) {
    credentials_t c;
    if (packet.empty()) return c;
    TARQ_LOG(daemon_log, "with provided credentials");
    // Popping consumes the packet, and the caller's is const, so the fields are taken from a copy.
    netbuf copy(packet);
    netbuf_packet::pop_string(copy, c.user);
    netbuf_packet::pop_string(copy, c.domain);
    netbuf_packet::pop_string(copy, c.password);
    if (c.domain.empty()) c.domain.push_back('.'); // the local machine
    bool drop = false;
    try {
        netbuf_packet::pop_bool(copy, drop); // three strings make a complete packet
    } catch (const tarq::exception&) {
    }
    // A set flag clears the domain's "." as well, so the result equals that of an empty packet.
    if (drop) c = {};
    return c;
}

std::string install_service_task(const netbuf& credentials) {
    TARQ_LOG(daemon_log, "installing service ...");
    std::string runtime;
    bool installed = false;
    const std::string error = failure_text([&] {
        const credentials_t c = read_credentials(credentials);
        const uint32_t result =
            service_setup::instance().install_service(c.domain, c.user, c.password);
        // Eight digits hold any 32-bit value, up to ffffffff. std::to_chars writes no terminator,
        // so the length comes from the returned end; 1367 is logged as 0x557.
        char hex[8];
        const auto end = std::to_chars(hex, hex + sizeof hex, result, 16).ptr;
        TARQ_LOG(daemon_log, "install returned: 0x%1%", std::string_view(hex, end - hex));
        // The service is asked only after a zero result; it must also answer with a compatible
        // version before the installation counts.
        installed = result == 0 && check_agent(&runtime);
    });
    // The runtime folder can already be filled when the version was refused, so the flag decides
    // and not the text.
    if (installed) return runtime;
    TARQ_LOG(daemon_log, "service check error: %1%", error == "NA" ? std::string() : error);
    return {};
}

} // namespace

bool check_agent(std::string* runtime) {
    const std::string error = failure_text([&] {
        if (std::string reason = daemon_client::check_version(daemon_client::ipc_client(), runtime);
            !reason.empty())
            throw tarq::exception(reason);
    });
    if (error.empty()) return true;
    TARQ_LOG(daemon_log, "agent check error: %1%", error);
    return false;
}

tarq::fut<std::string> post_package_check(const std::string& package_path) {
    return tarq::start_task(tarq::scheduler_pool(), check_package, package_path);
}

tarq::fut<std::string> post_service_install(const netbuf& credentials) {
    std::string runtime;
    // When a compatible service already answers, the future is completed before it is returned,
    // and the credentials are not looked at.
    if (check_agent(&runtime)) {
        tarq::fut<std::string> ready;
        ready.set_value(runtime);
        return ready;
    }
    return tarq::start_task(tarq::scheduler_pool(), install_service_task, netbuf(credentials));
}

} // namespace daemon_service
