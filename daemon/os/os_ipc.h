// One request and one reply with the running root service.
#pragma once

#include <string>

namespace daemon_impl {

class os_ipc {
  public:
    // Fails with "cannot connect to ipc" (site 99) when the service cannot be
    // reached, is not running as root, or the exchange breaks.
    virtual std::string transact(const std::string& request) = 0;

    static os_ipc& instance();
    // For tests; returns the previous instance. Null restores the built-in one,
    // which talks to the socket named after the installation.
    static os_ipc* set_instance(os_ipc* ipc);

  protected:
    ~os_ipc() = default;
};

// The exchange over the service's local IPC socket, name + ".ipc" in root's
// socket folder. The server's credentials are checked before the request
// leaves: only a root server may receive the caller's request.
class socket_ipc final : public os_ipc {
  public:
    // An empty name: the installation's name at each exchange.
    explicit socket_ipc(std::string name = {}) : name_(std::move(name)) {}
    std::string transact(const std::string& request) override;

  private:
    std::string name_;
};

} // namespace daemon_impl
