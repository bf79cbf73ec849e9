// Installing and removing the systemd service. The service installer
// implements it; until it is set, both operations fail with "not implemented".
#pragma once

#include <cstdint>
#include <string>

namespace daemon_service {

class service_setup {
  public:
    // 0 on success.
    virtual uint32_t install_service(const std::string& domain, const std::string& user,
                                     const std::string& password) = 0;
    virtual void remove_service(bool from_service) = 0;

    static service_setup& instance();
    // Returns the previous one; null restores the built-in one.
    static service_setup* set_instance(service_setup* setup);

  protected:
    ~service_setup() = default;
};

} // namespace daemon_service
