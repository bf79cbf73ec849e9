/*
 * Creates reference-counted sessions for the host and, from each, the sockets that do the transfer
 * work. The host session reference is shared between create_socket and drop_host_session and
 * guarded by lock_; after it is dropped, no further socket can be made. Exceptions end in this
 * code and reach the host as null.
 */
#include "ft_session/session/file_transfer_session.h"

#include "foundation/abi/host_session_ifc.h"
#include "foundation/abi/host_socket_ifc.h"
#include "foundation/log/log.h"
#include "ft_session/session/file_transfer_socket.h"

namespace {
constexpr tarq::log_ctx session_log("file_transfer");
}

plugin_abi::session_plugin_ifc*
file_transfer_session::create(plugin_abi::host_session_ifc* host_session) {
    try {
        return new file_transfer_session(host_session);
    } catch (...) {
        return nullptr;
    }
}

file_transfer_session::file_transfer_session(plugin_abi::host_session_ifc* host_session)
    : host_session_(host_session) {}

file_transfer_session::~file_transfer_session() = default;

void file_transfer_session::release() {
    // fetch_sub returns the count before the decrement, so 1 marks the last reference, and only
    // one of several releasing threads can see it.
    if (count_.fetch_sub(1) == 1) destroy();
}

void file_transfer_session::drop_host_session() {
    // Declared before the guard and so destroyed after it: the reference is given up with the lock
    // already free.
    tarq_abi::ref<plugin_abi::host_session_ifc> old;
    std::lock_guard<std::mutex> g(lock_);
    old = std::move(host_session_);
}

int32_t file_transfer_session::set_remote_version(int32_t version) {
    remote_version_ = version;
    return 1;
}

plugin_abi::socket_sink* file_transfer_session::create_socket(plugin_abi::host_socket_ifc* socket) {
    try {
        // The copy keeps the host session alive through the creation below, even if
        // drop_host_session runs meanwhile, and lets that work happen outside the lock.
        tarq_abi::ref<plugin_abi::host_session_ifc> session;
        {
            std::lock_guard<std::mutex> g(lock_);
            session = host_session_;
        }
        if (!session) tarq::raise_null_reference();
        // detach passes the socket's reference to the caller, which has to release it.
        return file_transfer_socket::create(session.get(), socket).detach();
    } catch (const tarq::exception& e) {
        TARQ_LOG(session_log, "create socket failed: %1%", e.what());
    } catch (...) {
        TARQ_LOG(session_log, "create socket failed");
    }
    return nullptr;
}
