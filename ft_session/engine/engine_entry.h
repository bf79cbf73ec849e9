// What the socket needs of the transfer engine: the dispatcher offered every
// netbuf first, and the start of an outgoing transfer. The engine proper is
// not built yet: the dispatcher declines every packet and a send request is
// refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/base/refcount.h"

class netbuf;

namespace ft {
class transfer_session;
}

namespace ft_impl {

enum transfer_type : int32_t {
    plain_transfer = 0,
    synchronisation = 1,
    remote_file_manager = 2,
};

struct send_request {
    bool ask = false; // show the file selection dialog
    transfer_type type = plain_transfer;
    std::vector<std::string> files;
};

// Returns normally when the packet was a transfer packet; throws when it is not.
void on_socket_packet(const netbuf& packet, const tarq::refc_obj<ft::transfer_session>& session);

void start_send(const tarq::refc_obj<ft::transfer_session>& session, const send_request& request);

} // namespace ft_impl
