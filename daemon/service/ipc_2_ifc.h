// The service end of the RPC: one received request becomes one call of the
// service's interface, its results the reply. Who may ask what is decided here,
// from the kernel's record of the caller.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace daemon_client {
class ifc;
}

namespace daemon_impl {

// Who created each recorded instance, as the service keeps it in its records.
class instance_owners {
  public:
    virtual std::optional<uid_t> creator_of(const std::string& instance_id) const = 0;

  protected:
    ~instance_owners() = default;
};

// connection: the accepted socket, 0 for a request from inside this process.
// Never fails: a failure becomes the reply's error text. "install" is served
// for root and for a caller with a session of its own, whose package must
// verify with the production key; "delete" for root and the instance's
// creator; "start" only into a session of the caller's own user unless the
// caller is root. A refusal reads "Command is not allowed.". Without owners
// nobody but root deletes.
std::string ipc_2_ifc(intptr_t connection, std::string& request, daemon_client::ifc* target,
                      const instance_owners* owners = nullptr);

} // namespace daemon_impl
