// plugin_abi::host_socket_ifc: the host's end of one connection towards the
// peer. Slots 0 add_ref, 1 release (the root), then the ones below.
#pragma once

#include <cstdint>

#include "foundation/base/refcount.h"
#include "foundation/io/netbuf.h"

namespace plugin_abi {

class host_socket_ifc : public tarq_abi::refc_obj_class {
  public:
    virtual void reserved_2() {} // 2
    // The buffer is lent for the call; 0 when it was sent.
    virtual int32_t send(netbuf_handle data) = 0; // 3

  protected:
    ~host_socket_ifc() = default;
};

} // namespace plugin_abi
