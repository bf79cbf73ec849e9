/*
 * Carries one stream's bytes to the host socket and ends that stream once. A send takes its own
 * reference to the host socket under the lock, then frames and sends a copy with the lock
 * released. Closing moves the references out, so later sends return quietly and a second close
 * finds nothing to do. The recording variants add the host feed, one on each send and the other
 * when record is called.
 */
#include "desktop_plugin/session/vask_transport.h"

#include "desktop_plugin/session/channel_framing.h"
#include "desktop_plugin/session/socket_session.h"
#include "foundation/abi/host_socket_ifc.h"
#include "foundation/base/exception.h"
#include "foundation/io/netbuf.h"

desktop_socket::vask_transport::vask_transport(tarq::refc_obj<desktop_socket> socket,
                                               int32_t stream)
    : host_socket_(socket->session().host_socket()), session_(&socket->session()), stream_(stream) {
    // Moved here and not in the initializer list: socket_ is declared before host_socket_ and
    // session_, so moving it there would empty the parameter before they read it.
    socket_ = std::move(socket);
}

desktop_socket::vask_transport::~vask_transport() = default;

void desktop_socket::vask_transport::send(netbuf& data) {
    send_rfb(data);
}

void desktop_socket::vask_transport::send_rfb(netbuf& data) {
    tarq_abi::ref<plugin_abi::host_socket_ifc> socket;
    {
        std::lock_guard<std::mutex> g(lock_);
        socket = host_socket_;
    }
    if (!socket) return;
    netbuf framed(data);
    desktop::framing::frame_rfb(framed, session_->rfb_framing, session_->basic_channel, stream_);
    if (socket->send(framed.handle()) != 0) throw tarq::exception::error_in("send");
}

void desktop_socket::vask_transport::close() {
    close_transport();
}

void desktop_socket::vask_transport::close_transport() {
    // Only the first caller moves out a non-null socket, so the closing notice goes out once. The
    // locals outlive the guard, which keeps the final releases outside the lock.
    tarq::refc_obj<desktop_socket> socket;
    tarq_abi::ref<plugin_abi::host_socket_ifc> host_socket;
    {
        std::lock_guard<std::mutex> g(lock_);
        socket = std::move(socket_);
        host_socket = std::move(host_socket_);
    }
    if (!socket) return;
    // The sink is not stopped here: its owner is the one closing.
    socket->sink_of(stream_, true);
    socket->send_connection_closed(stream_);
}

desktop_socket::vask_transport_rec_fwd::vask_transport_rec_fwd(
    tarq::refc_obj<desktop_socket> socket, int32_t stream,
    plugin_abi::host_session_ifc* host_session)
    : vask_transport(std::move(socket), stream) {
    write_stream_header(*this, host_session);
}

void desktop_socket::vask_transport_rec_fwd::send(netbuf& data) {
    // Recording comes before framing and sending, so the host gets the unframed bytes, including
    // those of a buffer whose send then fails.
    record_to_host(*this, data);
    send_rfb(data);
}

void desktop_socket::vask_transport_rec_fwd::close() {
    // The session goes first, so a send that arrives during the close starts no new recording.
    drop_host_session();
    close_transport();
}

desktop_socket::vask_transport_rec_rev::vask_transport_rec_rev(
    tarq::refc_obj<desktop_socket> socket, int32_t stream,
    plugin_abi::host_session_ifc* host_session)
    : vask_transport(std::move(socket), stream) {
    write_stream_header(*this, host_session);
}

void desktop_socket::vask_transport_rec_rev::close() {
    drop_host_session();
    close_transport();
}

void desktop_socket::vask_transport_rec_rev::record(netbuf& data) {
    record_to_host(*this, data);
}
