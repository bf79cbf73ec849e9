/*
 * Holds the process-wide pointer to the service installer, which starts at a built-in object that
 * throws from both operations. Swapping is atomic, but the pointer owns nothing, so an installer
 * must stay alive while it is set.
 */
#include "daemon/service/service_setup.h"

#include <atomic>

#include "foundation/base/exception.h"

namespace daemon_service {

namespace {

class no_service_setup final : public service_setup {
  public:
    uint32_t install_service(const std::string&, const std::string&, const std::string&) override {
        throw tarq::exception("not implemented");
    }
    void remove_service(bool) override { throw tarq::exception("not implemented"); }
};

no_service_setup built_in;
std::atomic<service_setup*> current{&built_in};

} // namespace

service_setup& service_setup::instance() {
    return *current.load();
}

service_setup* service_setup::set_instance(service_setup* setup) {
    return current.exchange(setup ? setup : &built_in);
}

} // namespace daemon_service
