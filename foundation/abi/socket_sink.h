// plugin_abi::socket_sink: one connection of a plug-in session as the host
// drives it. Slots 0 add_ref, 1 release (the root), then 2 to 7 below, then
// the destructor (8 and 9). Slot positions are checked by abi_slots_test.
#pragma once

#include <cstdint>

#include "foundation/base/refcount.h"
#include "foundation/io/netbuf.h"

namespace plugin_abi {

class socket_sink : public tarq_abi::refc_obj_class {
  public:
    virtual int32_t version() = 0; // 2
    virtual void close() = 0;      // 3
    // The connection is up.
    virtual void connected() = 0; // 4
    virtual void reserved_5() {}  // 5
    // Bytes from the peer's socket; the buffer is lent for the call.
    virtual int32_t receive(netbuf_handle data) = 0; // 6
    // A command the peer forwarded through its host; 0 when not handled.
    virtual int32_t receive_forwarded(netbuf_handle command) = 0; // 7

    virtual ~socket_sink() = default; // 8, 9
};

} // namespace plugin_abi
