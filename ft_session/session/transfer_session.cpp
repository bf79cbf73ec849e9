/*
 * Keeps one connection's state behind a single recursive mutex. Calls to the host, such as a send
 * or a notice, use references copied out under the lock and are made after it is released.
 * Registering or ending a transfer posts an update to queue_, which recounts the registry and
 * publishes active_net. init() follows construction and supplies the permissions and the audit
 * object; shutdown() gives up the host references, after which send() returns false, and
 * drop_transfers() closes the registry for good.
 */
#include "ft_session/session/transfer_session.h"

#include <vector>

#include "foundation/abi/notice_map.h"
#include "foundation/abi/plugin.h"
#include "foundation/flag/static_item.h"
#include "foundation/io/netbuf.h"
#include "foundation/log/log.h"
#include "foundation/task/scheduler_pool.h"
#include "foundation/task/sequence_checker.h"
#include "foundation/task/task.h"
#include "ft_engine/engine_flags.h"
#include "ft_session/audit/audit.h"
#include "ft_session/common/v4_impl.h"
#include "ft_session/destination/destination_dir.h"

namespace ft {

namespace {

constexpr tarq::log_ctx session_log("ft_session");

// Declared once, by the engine, whose transfers keep the audit with it.
const flag::static_item& cancel_on_remote_restart = ft_impl::flags::cancel_on_remote_restart;
const flag::static_item active_net_flag("2020-10-21 PELMORA-5567 add file transfer active_net",
                                        true);

using node_ref = tarq_abi::ref<plugin_abi::host_state_node>;

} // namespace

node_ref session_node(plugin_abi::host_session_ifc* host_session, const std::string& path) {
    if (!host_session) tarq::raise_null_reference();
    return node_ref::adopt(host_session->state_node(tarq_abi::string_ops(), &path));
}

// The role and both nodes are fetched while the host session is at hand; this object then holds
// them itself, so they outlast shutdown().
transfer_session::transfer_session(plugin_abi::host_session_ifc* host_session,
                                   plugin_abi::host_socket_ifc* host_socket)
    : host_session_(tarq_abi::ref<plugin_abi::host_session_ifc>::checked, host_session),
      host_socket_(host_socket), is_client_(host_session->side() != 0),
      plugin_node_(session_node(host_session, "file_transfer")),
      root_node_(session_node(host_session, "")) {
    queue_ = std::make_unique<tarq::serial_executor>(tarq::scheduler_pool());
    if (root_node_) root_node_->sync();
}

transfer_session::~transfer_session() = default;

void transfer_session::init() {
    // A direction the host options do not switch on is disabled.
    if (plugin::state::get_as_string(root_node(), "file_transfer.send") != "true")
        caps.send_disabled = true;
    if (plugin::state::get_as_string(root_node(), "file_transfer.recv") != "true")
        caps.recv_disabled = true;
    auto services = ft_common::v4_impl::make(this);
    tarq_abi::ref<plugin_abi::audit_ifc> host_audit;
    if (auto s = host_session())
        host_audit = tarq_abi::ref<plugin_abi::audit_ifc>::adopt(s->audit());
    // Built before mutex_ is taken, so make_audit runs without it and only the assignment is
    // locked. Until then audit() returns null.
    auto audit = ft_audit::make_audit(host_audit.get(), services);
    {
        tarq::lock_guard g(mutex_);
        audit_ = std::move(audit);
    }
    post_active_net();
}

// The copied reference keeps the socket alive if shutdown() runs meanwhile, and the host call
// happens outside mutex_. True means the host returned 0.
bool transfer_session::send(const netbuf& packet) {
    tarq_abi::ref<plugin_abi::host_socket_ifc> socket;
    {
        tarq::lock_guard g(mutex_);
        socket = host_socket_;
    }
    return socket && socket->send(packet.handle()) == 0;
}

tarq::refc_obj<ft_audit::audit_ifc> transfer_session::audit() {
    tarq::lock_guard g(mutex_);
    return audit_;
}

bool transfer_session::has_ended() {
    return !host_session();
}

tarq_abi::ref<plugin_abi::host_session_ifc> transfer_session::host_session() {
    tarq::lock_guard g(mutex_);
    return host_session_;
}

// With the flag on, the role captured at construction answers even after shutdown(); the other
// branch needs a live host session.
bool transfer_session::is_client() {
    if (cancel_on_remote_restart.enabled()) return is_client_;
    return host_session().operator->()->side() != 0;
}

std::string transfer_session::side_name() {
    if (cancel_on_remote_restart.enabled()) return is_client_ ? "client" : "desk";
    std::string type;
    plugin::state::get_string(root_node(), "type", type);
    return type;
}

void transfer_session::show_message(const std::string& text) {
    const plugin_abi::notice_map message{
        {"text", text}, {"header", "simple"}, {"translate", "true"}};
    if (!cancel_on_remote_restart.enabled()) {
        host_session().operator->()->notice(plugin_abi::notice_map_ops(), &message);
        return;
    }
    // A missing session skips the message and a throw is only logged, so the caller carries on
    // either way. show_notice() also skips a missing session but lets a throw through.
    try {
        if (auto s = host_session()) s->notice(plugin_abi::notice_map_ops(), &message);
    } catch (...) {
        tarq::log_dropped("ft_session", "the host session may be gone; a message is best effort");
    }
}

void transfer_session::show_notice(const std::map<std::string, std::string>& members) {
    if (auto s = host_session()) s->notice(plugin_abi::notice_map_ops(), &members);
}

void transfer_session::audit_record(int32_t level, const ft_impl::audit_pairs& pairs) {
    if (auto a = audit()) a->write_record(level, ft_audit::category, "", pairs);
}

namespace {

// The audit object as a transfer holds it, past the connection's end.
class kept_audit final : public ft_impl::engine_audit {
  public:
    // Holds a reference of its own, so shutdown() emptying the session's audit_ does not take the
    // object away from a transfer still running.
    explicit kept_audit(tarq::refc_obj<ft_audit::audit_ifc> audit) : audit_(std::move(audit)) {}
    void record(int32_t level, const ft_impl::audit_pairs& pairs) override {
        audit_->write_record(level, ft_audit::category, "", pairs);
    }

  private:
    tarq::refc_obj<ft_audit::audit_ifc> audit_;
};

} // namespace

tarq::refc_obj<ft_impl::engine_audit> transfer_session::transfer_audit() {
    auto a = audit();
    if (!a) return nullptr;
    return tarq::make_refc<kept_audit>(std::move(a));
}

std::string transfer_session::next_event_group() {
    return ft_audit::next_id();
}

tarq_abi::ref<plugin_abi::host_state_node> transfer_session::state_node(const std::string& path) {
    return ft_common::open_state(plugin_node(), path);
}

std::string transfer_session::destination_folder() {
    return destination_dir(root_node());
}

tarq::refc_obj<transfer_ifc> transfer_session::find_transfer(const std::string& key) {
    tarq::lock_guard g(mutex_);
    auto it = registry_.find(key);
    return it == registry_.end() ? nullptr : it->second;
}

void transfer_session::register_transfer(const tarq::refc_obj<transfer_ifc>& transfer) {
    tarq::refc_obj<transfer_ifc> replaced; // released after the lock
    // Locals are destroyed in reverse order, so this guard unlocks before replaced lets go; with
    // the two declarations swapped, a transfer's destructor could run under mutex_.
    tarq::lock_guard g(mutex_);
    if (transfers_dropped_) return; // the socket is gone: nothing would reach it
    auto& slot = registry_[transfer->key()];
    replaced = std::exchange(slot, transfer);
    post_active_net();
}

void transfer_session::unregister_transfer(const transfer_ifc& transfer) {
    tarq::refc_obj<transfer_ifc> removed;
    tarq::lock_guard g(mutex_);
    if (auto it = registry_.find(transfer.key()); it != registry_.end()) {
        removed = std::move(it->second);
        registry_.erase(it);
    }
    post_active_net();
}

void transfer_session::finish_transfer(const std::string& key, int64_t count) {
    tarq::refc_obj<transfer_ifc> removed;
    tarq::lock_guard g(mutex_);
    if (auto it = registry_.find(key); it != registry_.end()) {
        removed = std::move(it->second);
        registry_.erase(it);
        // Stored only if key was still registered, so a repeated finish cannot overwrite it: after
        // a count of 3, a second call finds no entry and finished_count() still gives 3. A count
        // of 0 or less leaves finished_ as it was.
        if (count > 0) finished_[key] = count;
    }
    post_active_net();
}

int64_t transfer_session::finished_count(const std::string& key) {
    tarq::lock_guard g(mutex_);
    auto it = finished_.find(key);
    return it == finished_.end() ? 0 : it->second;
}

// Queues the recount instead of doing it, so callers may hold mutex_. The task carries a reference
// to this session, which keeps it alive until the update has run; a failed post is logged and the
// registry change stands.
void transfer_session::post_active_net() {
    if (!active_net_flag.enabled()) return;
    try {
        tarq::post_mtask(session_log, queue_->pair(), tarq::refc_obj<transfer_session>(this),
                         &transfer_session::update_active_net);
    } catch (...) {
        tarq::log_dropped("ft_session", "a stopped queue publishes no more activity");
    }
}

// Reads the registry when it runs, not as it was when posted, so the last queued update publishes
// the latest state. The check ties it to queue_.
void transfer_session::update_active_net() {
    TARQ_CHECK_ON(queue_->pair());
    try {
        bool active = false;
        {
            tarq::lock_guard g(mutex_);
            // One transfer that accepts data is enough: with the answers false, true the loop
            // stops at the second and 1 is published; an empty registry publishes 0.
            for (const auto& [key, transfer] : registry_)
                if (transfer->accepts_data()) {
                    active = true;
                    break;
                }
        }
        plugin::state::set_int(plugin_node(), "active_net", active ? 1 : 0);
    } catch (...) {
        tarq::log_dropped("ft_session",
                          "the activity node is best effort; the next change sets it");
    }
}

void transfer_session::shutdown() {
    tarq::refc_obj<ft_audit::audit_ifc> audit;
    tarq_abi::ref<plugin_abi::host_socket_ifc> socket;
    tarq_abi::ref<plugin_abi::host_session_ifc> session;
    std::vector<tarq::refc_obj<transfer_ifc>> running;
    {
        tarq::lock_guard g(mutex_);
        // Moving the references out under the lock makes has_ended() true and send() false for
        // other threads before the first transfer is cancelled.
        audit = std::move(audit_);
        socket = std::move(host_socket_);
        session = std::move(host_session_);
        // Copied, not moved: the registry keeps its entries, and the copies let the cancelling run
        // without mutex_ even if a transfer unregisters itself meanwhile.
        for (const auto& [key, transfer] : registry_)
            running.push_back(transfer);
    }
    for (const auto& transfer : running)
        transfer->cancel_remote_restart();
    audit.get()->detach();
}

void transfer_session::drop_transfers() {
    std::map<std::string, tarq::refc_obj<transfer_ifc>> dropped; // released after the lock
    {
        tarq::lock_guard g(mutex_);
        // The swap and the flag change in one locked step, so a register_transfer() on another
        // thread either lands in dropped or is refused; none is left behind in the registry.
        dropped.swap(registry_);
        transfers_dropped_ = true;
    }
    // Without their socket they can never finish; their timers would keep
    // them until the stall time-out.
    for (const auto& [key, transfer] : dropped)
        transfer->cancel_remote_restart();
}

bool transfer_session::manager_opened() {
    tarq::lock_guard g(mutex_);
    return manager_opened_;
}

void transfer_session::set_manager_opened() {
    tarq::lock_guard g(mutex_);
    manager_opened_ = true;
}

void transfer_session::set_value(const std::string& key, const std::string& value) {
    tarq::lock_guard g(mutex_);
    values_[key] = value;
}

bool transfer_session::has_value(const std::string& key) {
    tarq::lock_guard g(mutex_);
    return values_.count(key) != 0;
}

// Find and erase share one lock, so a stored value is handed out once even with two callers. An
// empty result can mean no entry or an empty value; has_value() tells them apart beforehand.
std::string transfer_session::take_value(const std::string& key) {
    tarq::lock_guard g(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return {};
    std::string value = std::move(it->second);
    values_.erase(it);
    return value;
}

} // namespace ft
