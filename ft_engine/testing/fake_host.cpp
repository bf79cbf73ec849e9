/*
 * Stands in for the host of a file transfer session, so that two transfer engines can talk inside
 * one process. A packet given to one host's send is recorded, copied into the linked peer's
 * delivery queue and handed from there to the peer's engine. Hosts are linked before packets flow,
 * and shutdown or close ends one for good. The flags, logs, values and transfer registry shared by
 * these calls are guarded by lock_, which is released before a transfer or the peer is called.
 */
#include "ft_engine/testing/fake_host.h"

#include <atomic>

#include "foundation/abi/plugin.h"
#include "foundation/base/exception.h"
#include "foundation/fs/file_system.h"
#include "foundation/io/netbuf.h"
#include "ft_engine/engine_entry.h"
#include "host/delivery_queue.h"

namespace ft_engine_testing {

namespace {
std::atomic<uint32_t> event_groups{0};
}

fake_host::fake_host(bool client) : client_(client) {
    // Pointers, so that the stores reach the members of caps themselves.
    for (auto* bit : {&caps.zip, &caps.use_options, &caps.pre_shutdown, &caps.can_show_send_dialog,
                      &caps.has_rpc, &caps.has_rpc_v2})
        bit->store(true);
    plugin_node_ = tarq_abi::ref<plugin_abi::host_state_node>::adopt(tree_.node("file_transfer"));
    root_node_ = tarq_abi::ref<plugin_abi::host_state_node>::adopt(tree_.node(""));
    inbound_ = std::make_unique<host::delivery_queue>(
        [this](host::delivery, netbuf&& bytes) { receive(bytes); });
}

fake_host::~fake_host() {
    close();
}

// Neither host owns the other, and send reads peer_ without lock_: link first, and keep each host
// alive while the other may still send.
void fake_host::link(fake_host& a, fake_host& b) {
    a.peer_ = &b;
    b.peer_ = &a;
}

void fake_host::deliver(const netbuf& packet) {
    // Holding lock_ keeps close from moving the queue away during the push; once closed, a packet
    // is dropped silently.
    std::lock_guard g(lock_);
    // A copy of its own, as bytes that crossed a connection.
    if (inbound_)
        inbound_->push(host::delivery::socket_data, netbuf::from_string(packet.to_string()));
}

void fake_host::receive(const netbuf& bytes) {
    // The check takes lock_ and lets it go again, so the engine can call back into this host while
    // it handles the packet.
    if (has_ended()) return;
    try {
        ft_impl::on_socket_packet(bytes, tarq::refc_obj<engine_host>(this));
    } catch (const tarq::exception&) {
        // Not a transfer packet: the session's own commands have no part here.
    }
}

// Ends the host but leaves the queue and the registry in place: transfers can still be found,
// while queued packets are discarded by receive.
void fake_host::shutdown() {
    std::vector<tarq::refc_obj<ft::transfer_ifc>> running;
    {
        std::lock_guard g(lock_);
        ended_ = true;
        for (const auto& [key, transfer] : registry_)
            running.push_back(transfer);
    }
    for (const auto& transfer : running)
        transfer->cancel_remote_restart();
}

// Can be called repeatedly: a second call, such as the destructor's, finds no queue and an empty
// registry.
void fake_host::close() {
    std::unique_ptr<host::delivery_queue> inbound;
    std::map<std::string, tarq::refc_obj<ft::transfer_ifc>> dropped;
    {
        std::lock_guard g(lock_);
        ended_ = true;
        inbound = std::move(inbound_);
        dropped.swap(registry_);
    }
    // Outside the lock: the last deliveries and the transfers' ends call back in.
    inbound.reset();
    for (const auto& [key, transfer] : dropped)
        transfer->cancel_remote_restart();
}

std::vector<std::string> fake_host::outbox() const {
    std::lock_guard g(lock_);
    return outbox_;
}

std::vector<fake_host::audit_entry> fake_host::audit_entries() const {
    std::lock_guard g(lock_);
    return audit_;
}

std::vector<std::map<std::string, std::string>> fake_host::notices() const {
    std::lock_guard g(lock_);
    return notices_;
}

void fake_host::set_value(const std::string& key, const std::string& value) {
    std::lock_guard g(lock_);
    values_[key] = value;
}

// What was kept so far stays. After three sends, count_only and a fourth send, outbox still has
// three packets while sent_count gives 4.
void fake_host::count_only() {
    std::lock_guard g(lock_);
    keep_ = false;
}

std::size_t fake_host::sent_count() const {
    std::lock_guard g(lock_);
    return sent_;
}

std::size_t fake_host::audit_count() const {
    std::lock_guard g(lock_);
    return audited_;
}

bool fake_host::send(const netbuf& packet) {
    // Keeps the outbox and the peer's delivery in one order; the peer's
    // lock is never held while this one is taken.
    std::lock_guard order(send_order_);
    {
        std::lock_guard g(lock_);
        if (ended_) return false;
        ++sent_;
        if (keep_) outbox_.push_back(packet.to_string());
    }
    // The peer's own end does not show here: the result is true even if it drops the packet.
    if (peer_) peer_->deliver(packet);
    return true;
}

bool fake_host::has_ended() {
    std::lock_guard g(lock_);
    return ended_;
}

tarq_abi::ref<plugin_abi::host_state_node> fake_host::state_node(const std::string& path) {
    return tarq_abi::ref<plugin_abi::host_state_node>::adopt(
        plugin_node_->child(tarq_abi::string_ops(), &path));
}

void fake_host::show_message(const std::string& text) {
    show_notice({{"text", text}, {"header", "simple"}, {"translate", "true"}});
}

void fake_host::show_notice(const std::map<std::string, std::string>& members) {
    std::lock_guard g(lock_);
    if (keep_) notices_.push_back(members);
}

void fake_host::audit_record(int32_t level, const ft_impl::audit_pairs& pairs) {
    std::lock_guard g(lock_);
    if (ended_) return;
    ++audited_;
    if (keep_) audit_.push_back({level, pairs});
}

std::string fake_host::next_event_group() {
    // fetch_add returns the value before the addition, so the first group is "id_1". The counter
    // serves all hosts of the process, so two linked ones never give out the same id.
    return "id_" + std::to_string(event_groups.fetch_add(1) + 1);
}

tarq::refc_obj<ft::transfer_ifc> fake_host::find_transfer(const std::string& key) {
    std::lock_guard g(lock_);
    auto it = registry_.find(key);
    return it == registry_.end() ? nullptr : it->second;
}

void fake_host::register_transfer(const tarq::refc_obj<ft::transfer_ifc>& transfer) {
    // Declared before the guard and so destroyed after it: a transfer whose last reference goes
    // here can call back without meeting a held lock_.
    tarq::refc_obj<ft::transfer_ifc> replaced; // released after the lock
    std::lock_guard g(lock_);
    if (!inbound_) return; // closed: nothing would reach it
    replaced = std::exchange(registry_[transfer->key()], transfer);
}

void fake_host::unregister_transfer(const ft::transfer_ifc& transfer) {
    tarq::refc_obj<ft::transfer_ifc> removed;
    std::lock_guard g(lock_);
    if (auto it = registry_.find(transfer.key()); it != registry_.end()) {
        removed = std::move(it->second);
        registry_.erase(it);
    }
}

std::string fake_host::destination_folder() {
    return tarq::expand_filename(tree_.get_text("file_transfer.destination"));
}

bool fake_host::has_value(const std::string& key) {
    std::lock_guard g(lock_);
    return values_.count(key) != 0;
}

// A value can be taken once. An absent key and a stored empty text both give an empty string;
// has_value tells them apart beforehand.
std::string fake_host::take_value(const std::string& key) {
    std::lock_guard g(lock_);
    auto it = values_.find(key);
    if (it == values_.end()) return {};
    std::string value = std::move(it->second);
    values_.erase(it);
    return value;
}

} // namespace ft_engine_testing
