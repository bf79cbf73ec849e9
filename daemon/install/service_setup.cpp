/*
 * Lets callers install or remove the service through a replaceable object, which forwards to the
 * service installer by default.
 */
#include "daemon/install/service_setup.h"

#include <atomic>

#include "daemon/install/service_installer.h"

namespace daemon_service {

namespace {

class systemd_setup final : public service_setup {
  public:
    uint32_t install_service(const std::string& domain, const std::string& user,
                             const std::string& password) override {
        // The namespace is needed: the bare name would find this method and recurse without end.
        return daemon_service::install_service(domain, user, password);
    }
    uint32_t remove_service(bool from_service) override {
        return daemon_service::remove_service(from_service);
    }
};

systemd_setup built_in;
std::atomic<service_setup*> current{&built_in};

} // namespace

service_setup& service_setup::instance() {
    return *current.load();
}

service_setup* service_setup::set_instance(service_setup* setup) {
    // The object passed in is not owned here and has to outlive its use.
    return current.exchange(setup ? setup : &built_in);
}

} // namespace daemon_service
