// desktop_session: the plug-in's object of one host session of type
// "desktop". The host tells it the peer plug-in's version and asks it for one
// desktop_socket per connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "desktop_plugin/plugin/object_counters.h"
#include "foundation/abi/plugin.h"
#include "foundation/abi/session_plugin_ifc.h"

class desktop_session final : public plugin_abi::session_plugin_ifc {
  public:
    // The factory of the session type; the host takes the first reference.
    static plugin_abi::session_plugin_ifc* create(plugin_abi::host_session_ifc* host_session);

    void add_ref() override { count_.fetch_add(1); }
    void release() override;
    int32_t version() override { return 2; }
    void drop_host_session() override;
    int32_t local_version() override { return protocol_version; }
    int32_t set_remote_version(int32_t version) override;
    // Null once the host dropped its session object: no socket can be built then.
    plugin_abi::socket_sink* create_socket(plugin_abi::host_socket_ifc* socket) override;
    void destroy() override { delete this; }
    ~desktop_session() override;

    // The plug-in protocol version this side announces.
    static constexpr int32_t protocol_version = 10;

  private:
    explicit desktop_session(plugin_abi::host_session_ifc* host_session);

    std::atomic<uint32_t> count_{0};
    tarq::live_count live_{desktop::session_count};
    std::mutex lock_; // the host session reference
    tarq_abi::ref<plugin_abi::host_session_ifc> host_session_;
    // Written by slot 5, read by slot 6; the host orders the two.
    std::atomic<int32_t> remote_version_{0};
};
