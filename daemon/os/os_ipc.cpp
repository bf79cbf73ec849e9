/*
 * Sends one request to the root service and returns its reply, through an instance that can be
 * swapped atomically.
 */
#include "daemon/os/os_ipc.h"

#include <sys/types.h>

#include <atomic>

#include "daemon/install/installation.h"
#include "daemon/site_error.h"
#include "foundation/ipc/ipc.h"

namespace daemon_impl {

namespace {

constexpr uid_t service_uid = 0;
constexpr int site_cannot_connect = 99;

socket_ipc built_in;
std::atomic<os_ipc*> current{&built_in};

} // namespace

std::string socket_ipc::transact(const std::string& request) {
    // built_in is constructed with an empty name during static initialization, so the installation
    // is asked only once a request is sent.
    const std::string name = name_.empty() ? daemon_service::installation::get().name() : name_;
    std::string reply;
    if (!sendCommandEx(name, request, 0, &reply, service_uid))
        throw site_error("cannot connect to ipc", site_cannot_connect);
    return reply;
}

os_ipc& os_ipc::instance() {
    return *current.load();
}

os_ipc* os_ipc::set_instance(os_ipc* ipc) {
    return current.exchange(ipc ? ipc : &built_in);
}

} // namespace daemon_impl
