// The session recording feed: every recorded stream object carries a stream
// header ("<n>", "vnc", "desk" or "client" as packet strings) and hands each
// buffer with the header appended to the host as "rec.data".
#pragma once

#include <mutex>

#include "desktop_plugin/session/desktop_socket.h"
#include "desktop_plugin/session/sink.h"
#include "foundation/abi/host_session_ifc.h"
#include "foundation/io/netbuf.h"

struct desktop_socket::vask_rec {
    netbuf header;
    // Cleared when the owning transport closes; record then does nothing.
    std::mutex lock;
    tarq_abi::ref<plugin_abi::host_session_ifc> host_session;

    void drop_host_session();
};

// A viewed stream's runner behind a recorder of every buffer it receives.
class desktop_socket::vask_sink_rec final : public desktop::sink, public vask_rec {
  public:
    vask_sink_rec(tarq::refc_obj<desktop::sink> wrapped,
                  plugin_abi::host_session_ifc* host_session);
    ~vask_sink_rec() override;

    void stop() override;
    void received(netbuf& data) override;
    void update_options(options_map&) override {}
    std::string ioctl(const std::string& name, const std::string& value) override;
    void start() override;
    void configure(const std::string& name, settings_ifc& settings) override;

  private:
    tarq::live_count live_{desktop::recorded_sink_count};
    tarq::refc_obj<desktop::sink> wrapped_;
};
