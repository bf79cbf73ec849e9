// file_transfer_socket: the plug-in side of one file-transfer connection.
// Every netbuf from the peer goes to the transfer engine first; what the
// engine declines is read as an "ioctl" capability command. Its options
// callback answers the host actions "request", "send", "sync" and "select".
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/abi/plugin.h"
#include "foundation/abi/socket_sink.h"
#include "foundation/base/refcount.h"
#include "ft_session/plugin/object_counters.h"

class netbuf;

namespace plugin_abi {
class host_session_ifc;
class host_socket_ifc;
} // namespace plugin_abi
namespace ft {
class transfer_session;
}
namespace ft_file {
class file_ops;
}

class file_transfer_socket final : public plugin_abi::socket_sink, public tarq::refc_obj_class {
  public:
    class options_state_callback;

    // A socket with its transfer session initialised and its options callback subscribed.
    static tarq::refc_obj<file_transfer_socket> create(plugin_abi::host_session_ifc* host_session,
                                                       plugin_abi::host_socket_ifc* host_socket);
    ~file_transfer_socket() override;

    void add_ref() override { tarq::reference_counted::add_ref(); }
    void release() override { drop_ref(); }
    int32_t version() override { return 1; }
    void close() override;
    // start(), with its failure logged: nothing thrown may reach the host.
    void connected() override;
    // Always 0: a buffer that is neither a transfer packet nor a command is dropped.
    int32_t receive(netbuf_handle data) override;
    int32_t receive_forwarded(netbuf_handle) override { return 0; }

    // The start steps: command-line values, permissions, capabilities.
    void start();
    void announce_capabilities();
    ft::transfer_session& session() const { return *session_.raw(); }

  private:
    file_transfer_socket() = default;
    // One "ioctl" command read from the end of the packet.
    void on_command(netbuf& packet);
    void on_permissions(netbuf& packet);
    void on_audit_level(netbuf& packet);

    tarq::live_count live_{ft::socket_count};
    tarq::refc_obj<ft::transfer_session> session_;
    tarq::refc_obj<ft_file::file_ops> file_ops_; // with the file manager's flag only
    tarq::refc_obj<options_state_callback> options_;
    bool is_client_ = false;
};

class file_transfer_socket::options_state_callback final : public plugin::state_callback_proxy {
  public:
    explicit options_state_callback(const tarq::refc_obj<ft::transfer_session>& session);
    ~options_state_callback() override;
    zarnjson::element handle(const std::string& name, const zarnjson::element& payload) override;

  private:
    tarq::live_count live_{ft::options_count};
    tarq::refc_obj<ft::transfer_session> session_;
};
