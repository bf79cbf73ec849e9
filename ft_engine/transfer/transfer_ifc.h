// ft::transfer_ifc: one running transfer as the engine host's registry holds
// it (ft_impl::engine_host); the engine implements it.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/base/refcount.h"

class netbuf;

namespace ft {

class transfer_ifc : public tarq::refc_obj_class {
  public:
    // "send_" or "recv_" followed by the transfer id; fixed for the object's life.
    virtual std::string key() const = 0;
    // The peer restarted: the transfer ends without waiting for it.
    virtual void cancel_remote_restart() = 0;
    // A packet of the transfer (its trailer taken), on the delivering thread.
    virtual void on_packet(int64_t type, netbuf& packet) = 0;
    // The receiver's end-of-transfer notification.
    virtual void on_notification(netbuf& packet) = 0;
    // False for the placeholder that drops the data of an aborted transfer.
    virtual bool accepts_data() const = 0;
};

} // namespace ft
