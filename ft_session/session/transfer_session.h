// ft::transfer_session: the per-connection state of the file-transfer
// plug-in. It holds the connection's host objects, this side's role and
// permissions, the peer's capability bits, the audit object and the registry
// of running transfers by which the engine routes packets. Everything the
// engine, the file manager and the common services send leaves through send().
// It is the transfer engine's host (ft_impl::engine_host).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "foundation/abi/host_session_ifc.h"
#include "foundation/abi/host_socket_ifc.h"
#include "foundation/abi/plugin_abi.h"
#include "foundation/base/mutex.h"
#include "foundation/base/refcount.h"
#include "foundation/task/serial_executor.h"
#include "ft_engine/engine_host.h"

class netbuf;

namespace ft_audit {
class audit_ifc;
}

namespace ft {

class transfer_session final : public ft_impl::engine_host {
  public:
    // Fails with "scheduler_pool" when the host offers none.
    transfer_session(plugin_abi::host_session_ifc* host_session,
                     plugin_abi::host_socket_ifc* host_socket);
    ~transfer_session() override;

    // Reads the permissions, creates the common services and the audit object.
    void init();

    // To the peer plug-in; dropped silently after shutdown. False when the
    // host refused it or the socket is gone.
    bool send(const netbuf& packet) override;
    // After shutdown.
    bool has_ended() override;
    // Null after shutdown.
    tarq::refc_obj<ft_audit::audit_ifc> audit();
    bool is_client();
    // "client" or "desk".
    std::string side_name() override;
    void show_message(const std::string& text) override;
    // A notice with the given members (host session slot 14).
    void show_notice(const std::map<std::string, std::string>& members) override;
    // Through audit(), category "file_transfer".
    void audit_record(int32_t level, const ft_impl::audit_pairs& pairs) override;
    tarq::refc_obj<ft_impl::engine_audit> transfer_audit() override;
    std::string next_event_group() override;

    tarq::refc_obj<transfer_ifc> find_transfer(const std::string& key) override;
    // Replaces (and releases) a transfer registered under the same key.
    void register_transfer(const tarq::refc_obj<transfer_ifc>& transfer) override;
    void unregister_transfer(const transfer_ifc& transfer) override;
    // count > 0: the acknowledgements still on their way for the finished transfer.
    void finish_transfer(const std::string& key, int64_t count);
    // The count finish_transfer left for key; 0 when none.
    int64_t finished_count(const std::string& key);

    void post_active_net();
    void update_active_net();

    // Cancels the running transfers, detaches the audit object and lets go
    // of the host socket and session; a second call fails with "get".
    void shutdown();
    // Empties the registry. A transfer holds its session, so the registry's
    // references would keep both alive for ever: the socket's end drops them.
    void drop_transfers();

    // The session's "file_transfer" node (everything published goes there)
    // and its root node (the host options).
    plugin_abi::host_state_node* plugin_node() const override { return plugin_node_.get(); }
    plugin_abi::host_state_node* root_node() const override { return root_node_.get(); }
    tarq_abi::ref<plugin_abi::host_state_node> state_node(const std::string& path) override;
    // The destination read from the root node.
    std::string destination_folder() override;
    // A new reference, null after shutdown.
    tarq_abi::ref<plugin_abi::host_session_ifc> host_session();

    capability_bits caps;
    const capability_bits& capabilities() const override { return caps; }
    std::atomic<uint32_t>& transfer_holders() override { return transfer_holders_; }
    bool manager_opened();
    void set_manager_opened();
    void set_value(const std::string& key, const std::string& value);
    bool has_value(const std::string& key) override;
    // The value under key (empty when none), erased.
    std::string take_value(const std::string& key) override;

  private:
    tarq::rec_mutex mutex_;
    tarq_abi::ref<plugin_abi::host_session_ifc> host_session_; // under mutex_
    tarq_abi::ref<plugin_abi::host_socket_ifc> host_socket_;   // under mutex_
    tarq::refc_obj<ft_audit::audit_ifc> audit_;                // under mutex_
    const bool is_client_;
    tarq_abi::ref<plugin_abi::host_state_node> plugin_node_;
    tarq_abi::ref<plugin_abi::host_state_node> root_node_;
    std::unique_ptr<tarq::serial_executor> queue_;                 // runs the active_net update
    bool manager_opened_ = false;                                  // under mutex_
    bool transfers_dropped_ = false;                               // under mutex_
    std::map<std::string, int64_t> finished_;                      // under mutex_
    std::map<std::string, tarq::refc_obj<transfer_ifc>> registry_; // under mutex_
    std::map<std::string, std::string> values_;                    // under mutex_
    // Presence entries of this session's transfer objects ("active_trans").
    std::atomic<uint32_t> transfer_holders_{0};
};

// The host session's state node for a path ("file_transfer", or "" for the root).
tarq_abi::ref<plugin_abi::host_state_node> session_node(plugin_abi::host_session_ifc* host_session,
                                                        const std::string& path);

} // namespace ft
