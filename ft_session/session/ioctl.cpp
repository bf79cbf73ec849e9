/*
 * Turns a name and its arguments into one packet and sends it, dropping the result; the pushes
 * change the caller's args, which comes back longer.
 */
#include "ft_session/session/ioctl.h"

#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "ft_session/session/transfer_session.h"

namespace ft {

void send_ioctl(transfer_session& session, const char* name) {
    netbuf packet;
    send_ioctl(session, name, packet);
}

void send_ioctl(transfer_session& session, const char* name, netbuf& args) {
    netbuf_packet::push_string(args, name);
    netbuf_packet::push_string(args, ioctl_word);
    session.send(args);
}

} // namespace ft
