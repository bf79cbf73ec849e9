// What the socket and the common services need of the transfer engine: the
// dispatcher offered every netbuf first, and the starts of outgoing transfers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/base/refcount.h"

class netbuf;

namespace ft_impl {

class engine_host;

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
void on_socket_packet(const netbuf& packet, const tarq::refc_obj<engine_host>& session);

// The host's send action and the peer's "show_send_dialog": the list is built
// (after the selection dialog when asked) on a thread of its own.
void start_send(const tarq::refc_obj<engine_host>& session, const send_request& request);

// Send starts whose thread has not ended yet (the list or the dialog).
int running_start_threads();

// Creates, registers and starts a sending transfer; its number in decimal,
// or empty when nothing was started.
std::string start_transfer(const tarq::refc_obj<engine_host>& session, const send_request& request,
                           const std::string& destination, bool remote_dialogs,
                           const std::string& event_group, const std::string& request_key);

} // namespace ft_impl
