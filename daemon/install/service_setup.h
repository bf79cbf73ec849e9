// Installing and removing the systemd service: the built-in one is the
// service installer; tests put a recording one in its place.
#pragma once

#include <cstdint>
#include <string>

namespace daemon_service {

class service_setup {
  public:
    // Exit codes of the command-line tool; 0 on success.
    virtual uint32_t install_service(const std::string& domain, const std::string& user,
                                     const std::string& password) = 0;
    virtual uint32_t remove_service(bool from_service) = 0;

    static service_setup& instance();
    // Returns the previous one; null restores the built-in one.
    static service_setup* set_instance(service_setup* setup);

  protected:
    ~service_setup() = default;
};

} // namespace daemon_service
