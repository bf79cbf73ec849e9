// ft_engine_testing::fake_host: an engine host for tests of the engine alone.
// Its state nodes are a stand-in host's state tree, what it sends reaches the
// linked peer's engine on that peer's delivery thread (in sending order, as
// the host's socket delivers), and it keeps its outbox, audit records and
// notices for the test to read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ft_engine/engine_host.h"
#include "host/state_tree.h"

namespace host {
class delivery_queue;
}

namespace ft_engine_testing {

class fake_host final : public ft_impl::engine_host {
  public:
    struct audit_entry {
        int32_t level;
        ft_impl::audit_pairs pairs;
    };

    // Every capability of a current peer, both directions permitted.
    explicit fake_host(bool client);
    ~fake_host() override;

    // Both directions, before anything is sent; each side then delivers what
    // the other sends. Each must stay until both are closed.
    static void link(fake_host& a, fake_host& b);
    // What the peer sent, as the peer would deliver it.
    void deliver(const netbuf& packet);
    // The connection ends as the session's shutdown ends it: nothing more
    // is sent, and the running transfers are cancelled.
    void shutdown();
    // Ends the delivery thread and lets the registry go. Before the last
    // reference goes: the delivery thread holds one while it delivers.
    void close();

    host::state_tree& tree() { return tree_; }
    // The tree's text at key, "<none>" when missing.
    std::string text(const std::string& key) const { return tree_.get_text(key, "<none>"); }
    std::vector<std::string> outbox() const;
    std::vector<audit_entry> audit_entries() const;
    std::vector<std::map<std::string, std::string>> notices() const;
    void set_value(const std::string& key, const std::string& value);
    // From now on what is sent and the audit records are counted, not kept,
    // and notices dropped: for tests of the engine's own memory.
    void count_only();
    std::size_t sent_count() const;
    std::size_t audit_count() const;

    ft::capability_bits caps;

    // ft_impl::engine_host
    bool send(const netbuf& packet) override;
    bool has_ended() override;
    std::string side_name() override { return client_ ? "client" : "desk"; }
    const ft::capability_bits& capabilities() const override { return caps; }
    plugin_abi::host_state_node* plugin_node() const override { return plugin_node_.get(); }
    plugin_abi::host_state_node* root_node() const override { return root_node_.get(); }
    tarq_abi::ref<plugin_abi::host_state_node> state_node(const std::string& path) override;
    std::atomic<uint32_t>& transfer_holders() override { return transfer_holders_; }
    void show_message(const std::string& text) override;
    void show_notice(const std::map<std::string, std::string>& members) override;
    void audit_record(int32_t level, const ft_impl::audit_pairs& pairs) override;
    // None: the transfers' records go through audit_record.
    tarq::refc_obj<ft_impl::engine_audit> transfer_audit() override { return nullptr; }
    std::string next_event_group() override;
    tarq::refc_obj<ft::transfer_ifc> find_transfer(const std::string& key) override;
    void register_transfer(const tarq::refc_obj<ft::transfer_ifc>& transfer) override;
    void unregister_transfer(const ft::transfer_ifc& transfer) override;
    // "file_transfer.destination" of the tree, expanded.
    std::string destination_folder() override;
    bool has_value(const std::string& key) override;
    std::string take_value(const std::string& key) override;

  private:
    void receive(const netbuf& bytes);

    const bool client_;
    host::state_tree tree_;
    tarq_abi::ref<plugin_abi::host_state_node> plugin_node_, root_node_;
    std::atomic<uint32_t> transfer_holders_{0};
    fake_host* peer_ = nullptr; // set by link()
    std::mutex send_order_;
    mutable std::mutex lock_;
    bool ended_ = false;                                               // under lock_
    bool keep_ = true;                                                 // under lock_
    std::size_t sent_ = 0, audited_ = 0;                               // under lock_
    std::unique_ptr<host::delivery_queue> inbound_;                    // under lock_
    std::vector<std::string> outbox_;                                  // under lock_
    std::vector<audit_entry> audit_;                                   // under lock_
    std::vector<std::map<std::string, std::string>> notices_;          // under lock_
    std::map<std::string, tarq::refc_obj<ft::transfer_ifc>> registry_; // under lock_
    std::map<std::string, std::string> values_;                        // under lock_
};

} // namespace ft_engine_testing
