/*
 * Keeps the host's session reference and the peer's version, and builds a socket from both for
 * each connection. The host reports the version before it asks for a socket; after
 * drop_host_session, create_socket gives null. Both factories turn exceptions into null, so none
 * crosses the plug-in interface into the host.
 */
#include "desktop_plugin/session/desktop_session.h"

#include "desktop_plugin/session/desktop_socket.h"
#include "desktop_plugin/session/socket_session.h"
#include "foundation/abi/host_session_ifc.h"
#include "foundation/abi/host_socket_ifc.h"
#include "foundation/log/log.h"

namespace {
constexpr tarq::log_ctx desktop_log("desktop");
}

plugin_abi::session_plugin_ifc*
desktop_session::create(plugin_abi::host_session_ifc* host_session) {
    try {
        return new desktop_session(host_session);
    } catch (...) {
        return nullptr;
    }
}

desktop_session::desktop_session(plugin_abi::host_session_ifc* host_session)
    : host_session_(host_session) {}

desktop_session::~desktop_session() = default;

void desktop_session::release() {
    // fetch_sub returns the count before the subtraction, so 1 means that this was the last
    // reference.
    if (count_.fetch_sub(1) == 1) destroy();
}

void desktop_session::drop_host_session() {
    // Declared before the guard and so destroyed after it: the old reference is released with
    // lock_ already free, and code run by that release may take the lock again.
    tarq_abi::ref<plugin_abi::host_session_ifc> old;
    std::lock_guard<std::mutex> g(lock_);
    old = std::move(host_session_);
}

int32_t desktop_session::set_remote_version(int32_t version) {
    TARQ_LOG(desktop_log, "remote ver: %1%", version);
    remote_version_ = version;
    return 1;
}

plugin_abi::socket_sink* desktop_session::create_socket(plugin_abi::host_socket_ifc* socket) {
    try {
        tarq_abi::ref<plugin_abi::host_socket_ifc> host_socket(socket);
        tarq_abi::ref<plugin_abi::host_session_ifc> session;
        {
            std::lock_guard<std::mutex> g(lock_);
            session = host_session_;
        }
        if (!session || !host_socket) {
            TARQ_LOG(desktop_log, "no socket: the host session is gone");
            return nullptr;
        }
        const int32_t version = remote_version_;
        auto state =
            tarq::make_refc<desktop::socket_session>(host_socket.get(), session.get(), version);
        auto s = desktop_socket::create(std::move(state), version);
        // The initial commands leave before the host has the socket.
        s->send_init_data();
        return s.detach();
    } catch (const tarq::exception& e) {
        TARQ_LOG(desktop_log, "create socket failed: %1%", e.what());
    } catch (...) {
        TARQ_LOG(desktop_log, "create socket failed");
    }
    return nullptr;
}
