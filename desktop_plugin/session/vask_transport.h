// desktop_socket::vask_transport: the RFB transport of one stream. Sends tag
// the bytes for the peer and go straight to the host socket; close takes the
// stream out of the socket's map and tells the peer, once.
//
// Called from the codec's threads; the lock guards the references that close
// takes away.
#pragma once

#include <cstdint>
#include <mutex>

#include "codec/common/transport.h"
#include "desktop_plugin/session/desktop_socket.h"
#include "desktop_plugin/session/vask_rec.h"
#include "foundation/abi/host_socket_ifc.h"

class desktop_socket::vask_transport : public vask::transport_rec_i {
  public:
    vask_transport(tarq::refc_obj<desktop_socket> socket, int32_t stream);
    ~vask_transport() override;

    // A failed host send raises "send"; after close the bytes go nowhere.
    void send(netbuf& data) override;
    void close() override;
    void message(const std::string&) override {}
    void record(netbuf&) override {}

    int32_t stream() const { return stream_; }

  protected:
    void send_rfb(netbuf& data);
    void close_transport();

  private:
    tarq::live_count live_{desktop::transport_count};
    std::mutex lock_;
    tarq::refc_obj<desktop_socket> socket_;
    tarq_abi::ref<plugin_abi::host_socket_ifc> host_socket_;
    tarq::refc_obj<desktop::socket_session> session_;
    const int32_t stream_;
};

// A shared stream's transport: what the encoder sends is recorded first.
class desktop_socket::vask_transport_rec_fwd final : public vask_transport, public vask_rec {
  public:
    vask_transport_rec_fwd(tarq::refc_obj<desktop_socket> socket, int32_t stream,
                           plugin_abi::host_session_ifc* host_session);
    void send(netbuf& data) override;
    void close() override;
};

// A viewed stream's transport: only what the decoder hands to record is recorded.
class desktop_socket::vask_transport_rec_rev final : public vask_transport, public vask_rec {
  public:
    vask_transport_rec_rev(tarq::refc_obj<desktop_socket> socket, int32_t stream,
                           plugin_abi::host_session_ifc* host_session);
    void close() override;
    void record(netbuf& data) override;
};
