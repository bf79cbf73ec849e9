// ft_impl::engine_host: what the transfer engine needs of its connection. The
// file-transfer session implements it over the host; engine tests use a fake
// (ft_engine/testing). Every operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/abi/plugin_abi.h"
#include "foundation/base/refcount.h"
#include "ft_engine/transfer/transfer_ifc.h"

class netbuf;

namespace ft {

// Written by the host threads that read the peer's commands and read by the
// engine's and the file manager's threads: each bit is atomic.
struct capability_bits {
    std::atomic<bool> zip{false}, use_options{false}, pre_shutdown{false},
        can_show_send_dialog{false}, has_rpc{false}, has_rpc_v2{false};
    // This side's permissions; only ever set (from the host options and "limit").
    std::atomic<bool> send_disabled{false}, recv_disabled{false};
};

} // namespace ft

namespace ft_impl {

using audit_pairs = std::vector<std::pair<std::string, std::string>>;

// A connection's audit as a transfer keeps it.
class engine_audit : public tarq::refc_obj_class {
  public:
    // A record of the transfer category; a failure of the host's sink rises.
    virtual void record(int32_t level, const audit_pairs& pairs) = 0;
};

class engine_host : public tarq::refc_obj_class {
  public:
    // To the peer's engine; false when the host refused it or the connection is gone.
    virtual bool send(const netbuf& packet) = 0;
    // True once the connection has ended.
    virtual bool has_ended() = 0;
    // "client" or "desk".
    virtual std::string side_name() = 0;
    // The peer's capabilities and this side's permissions.
    virtual const ft::capability_bits& capabilities() const = 0;

    // The connection's "file_transfer" node (dialogs, and everything the
    // engine publishes) and its root node (the host options).
    virtual plugin_abi::host_state_node* plugin_node() const = 0;
    virtual plugin_abi::host_state_node* root_node() const = 0;
    // The plug-in node's child for a path (each transfer's "run.id_<number>").
    virtual tarq_abi::ref<plugin_abi::host_state_node> state_node(const std::string& path) = 0;
    // The presence counter of the connection's transfers ("active_trans").
    virtual std::atomic<uint32_t>& transfer_holders() = 0;

    virtual void show_message(const std::string& text) = 0;
    // A notice with the given members.
    virtual void show_notice(const std::map<std::string, std::string>& members) = 0;

    // A record of the transfer category for the connection's audit, dropped
    // once the connection has ended; a failure of the host's sink rises.
    virtual void audit_record(int32_t level, const audit_pairs& pairs) = 0;
    // The connection's audit for a transfer to hold: the records of a
    // transfer that the connection's end cuts off still reach it, and with it
    // the history. Null once the connection has ended.
    virtual tarq::refc_obj<engine_audit> transfer_audit() = 0;
    // A new event group id for a transfer's records.
    virtual std::string next_event_group() = 0;

    // The registry of running transfers by which packets are routed.
    virtual tarq::refc_obj<ft::transfer_ifc> find_transfer(const std::string& key) = 0;
    // Replaces (and releases) a transfer registered under the same key.
    virtual void register_transfer(const tarq::refc_obj<ft::transfer_ifc>& transfer) = 0;
    virtual void unregister_transfer(const ft::transfer_ifc& transfer) = 0;

    // The canonical folder received files go to.
    virtual std::string destination_folder() = 0;

    // Values this side stored under a request key (the file manager's starts).
    virtual bool has_value(const std::string& key) = 0;
    // The value under key (empty when none), erased.
    virtual std::string take_value(const std::string& key) = 0;
};

} // namespace ft_impl
