/*
 * Carries pause, rate limit and the other controls between the host, the transfer and its peer. A
 * host request reaches handle, which takes a reference to the transfer and passes the request to
 * on_host_option; there a flag picks the current or the earlier rules. Changes made here go to the
 * peer through send_option, while the peer's own changes arrive in on_option_packet and are not
 * echoed. Transfer and handler hold references to each other, so unsubscribe_options has to run
 * for either to be freed.
 */
#include "ft_engine/options/transfer_options.h"

#include <algorithm>
#include <utility>

#include "foundation/base/mutex.h"
#include "foundation/fs/path.h"
#include "foundation/json/zarnjson.h"
#include "foundation/log/log.h"
#include "foundation/process/desktop_tools.h"
#include "foundation/task/fut.h"
#include "foundation/task/sequence_checker.h"
#include "ft_engine/engine_flags.h"
#include "ft_engine/engine_host.h"
#include "ft_engine/packets/reason_codes.h"
#include "ft_engine/packets/transfer_packets.h"
#include "ft_engine/recv/receiver.h"
#include "ft_engine/send/sender.h"

namespace ft_impl {

namespace {

constexpr int32_t detailed_record = 2;

// In subscription order; "show_directory" only with the confirmation dialog.
constexpr const char* option_names[] = {"pause",       "cancel", "limit_bps",
                                        "destination", "clear",  "bps"};

zarnjson::element number_element(int64_t v) {
    zarnjson::element e;
    e.make_number() = v;
    return e;
}

} // namespace

// Negative values become 0, which means no limit. The upper bound leaves room for the pacing step,
// which multiplies the limit by 97 in 64 bits.
int64_t clamp_limit_bps(int64_t value) {
    return std::clamp<int64_t>(value, 0, max_limit_bps);
}

transfer_impl::options_state_callback::options_state_callback(transfer_impl& transfer)
    : plugin::state_callback_proxy(transfer.executor().post, transfer.executor().context),
      transfer_(&transfer) {}

void transfer_impl::options_state_callback::subscribe_all() {
    set_node(transfer_->node());
    for (const char* name : option_names)
        subscribe(name);
    if (flags::show_transfer.enabled()) subscribe("show_directory");
}

void transfer_impl::options_state_callback::forget_transfer() {
    unsubscribe_all();
    // Declared before the guard, so it is destroyed after it: locals go in reverse order.
    tarq::refc_obj<transfer_impl> last;
    std::lock_guard<std::mutex> g(lock_);
    // Released after the lock: it may be the transfer's last reference.
    last = std::exchange(transfer_, nullptr);
}

// Hands out a counted copy, so a caller keeps the transfer alive even if forget_transfer runs
// meanwhile.
tarq::refc_obj<transfer_impl> transfer_impl::options_state_callback::transfer() const {
    std::lock_guard<std::mutex> g(lock_);
    return transfer_;
}

void transfer_impl::subscribe_options() {
    const auto handler = tarq::make_refc<options_state_callback>(*this);
    {
        tarq::lock_guard g(lock_);
        options_ = handler;
    }
    // Not under the lock: subscribing calls into the host.
    handler->subscribe_all();
}

// Taking the handler out under the lock makes a second call do nothing. forget_transfer runs after
// the lock is released, as it calls into the host and may drop the transfer's last reference.
void transfer_impl::unsubscribe_options() {
    tarq::refc_obj<options_state_callback> handler;
    {
        tarq::lock_guard g(lock_);
        handler = std::exchange(options_, nullptr);
    }
    if (handler) handler->forget_transfer();
}

zarnjson::element transfer_impl::options_state_callback::handle(const std::string& name,
                                                                const zarnjson::element& value) {
    // A request already queued when the handler was let go finds no transfer.
    if (const auto t = transfer()) t->on_host_option(name, value);
    return {};
}

tarq::fut<zarnjson::element>
transfer_impl::options_state_callback::call_async(const std::string& name,
                                                  const zarnjson::element& value) {
    // The meters are read under the lock on the asking thread: the executor
    // may be busy with a dialog.
    if (name != "bps") return plugin::state_callback_proxy::call_async(name, value);
    // The future is fulfilled before it is returned; once the transfer is let go, it holds an
    // empty element.
    tarq::fut<zarnjson::element> answer;
    const auto t = transfer();
    answer.set_value(t ? t->rates() : zarnjson::element());
    return answer;
}

// Any number but 0 means pause: with paused_ set, a 7 changes nothing and a 0 resumes.
void transfer_impl::on_host_option(const std::string& name, const zarnjson::element& value) {
    TARQ_CHECK_ON(executor());
    int64_t number = 0;
    const bool is_number = value.get_number(number);
    if (!flags::improve_code.enabled()) {
        on_host_option_earlier(name, value, is_number ? &number : nullptr);
        return;
    }
    if (name == "pause") {
        // A value that is no number changes nothing.
        if (finished_ || !is_number || (number != 0) == paused_) return;
        set_paused(number != 0, false);
        send_option();
        publish_options();
    } else if (name == "cancel") {
        cancel_transfer();
    } else if (name == "show_directory") {
        std::string path;
        if (value.get_string(path)) tarq::xdg_open(tarq::get_directory(path));
    } else if (name == "limit_bps") {
        if (finished_) return;
        // A value that is no number keeps the old limit, yet the pair is still sent and published.
        if (is_number) flow_.limit_bps = clamp_limit_bps(number);
        send_option();
        publish_options();
    } else if (name == "destination") {
        if (receiver_) receiver_->choose_destination(value);
    } else if (name == "clear") {
        // Posted, so the removal runs as a task of its own and not inside this request.
        if (done_) post([this] { remove(); });
    }
}

// The rules without improve_code; number is null when the value is none. A pause is sent again
// even if unchanged, and after a cancel "clear" is the one request that still acts. The options
// are published whatever the name.
void transfer_impl::on_host_option_earlier(const std::string& name, const zarnjson::element& value,
                                           const int64_t* number) {
    if (!cancelled_) {
        if (name == "pause" && number) {
            // Worked out before paused_ is overwritten, as only a change from paused to running
            // restarts the pump.
            const bool resumed = paused_ && *number == 0;
            paused_ = *number != 0;
            paused_by_peer_ = false;
            send_option();
            if (sender_ && resumed) sender_->pump_step();
        } else if (name == "cancel") {
            cancelled_ = true;
            paused_ = false;
            ack_abort(reason_user_aborted);
        } else if (name == "limit_bps") {
            if (number) flow_.limit_bps = clamp_limit_bps(*number);
            send_option();
        } else if (name == "destination") {
            if (receiver_) receiver_->choose_destination(value);
        }
    } else if (name == "clear") {
        post([this] { remove(); });
    }
    publish_options();
}

// Shared by the host's and the peer's requests. paused_by_peer_ becomes true when the peer pauses
// a running transfer and stays true if it repeats the pause; with the user's pause already in
// force it stays false. A resume from either side clears it.
void transfer_impl::set_paused(bool paused, bool by_peer) {
    update_status(paused ? "pause" : "continue", detailed_record, by_peer);
    const bool resumed = paused_ && !paused;
    // A pause of this host's user stays the user's when the peer pauses too.
    paused_by_peer_ = paused && by_peer && (!paused_ || paused_by_peer_);
    paused_ = paused;
    // Only a stopped pump is restarted: a second chain of pump steps would
    // run beside the first.
    if (sender_ && resumed) sender_->pump_step();
}

// Sends nothing if the session lacks option support, or while a sender has not yet sent its start.
// A transfer without a sender has no such wait.
void transfer_impl::send_option() {
    TARQ_CHECK_ON(executor());
    if (!session_->capabilities().use_options || (sender_ && !sender_->start_sent())) return;
    // Both values every time: the peer shows the pair as one state.
    send(make_option_pause(id_, paused_));
    send(make_option_limit(id_, flow_.limit_bps));
}

void transfer_impl::on_option_packet(netbuf& packet) {
    TARQ_CHECK_ON(executor());
    const option_read option = read_option(packet);
    if (option.name == option_pause) {
        // Applied as the peer says, finished or not, and not sent back.
        set_paused(option.paused, true);
    } else if (option.name == option_limit_bps) {
        // The peer's limit replaces the local one under the same clamp. Calling send_option here
        // would answer each packet with two more.
        flow_.limit_bps = clamp_limit_bps(option.limit_bps);
    }
    publish_options();
}

zarnjson::element transfer_impl::rates() const {
    zarnjson::element answer;
    auto& members = answer.make_object();
    // One hold of the lock for both meters, so the two rates belong to the same moment. They are
    // whole bytes per ms: 3,000,000 bytes over 1,000 ms give 3,000.
    tarq::lock_guard g(lock_);
    members["bps"] = number_element(static_cast<int64_t>(wire_meter_.current_rate()));
    members["bpsz"] = number_element(static_cast<int64_t>(uncompressed_meter_.current_rate()));
    return answer;
}

void transfer_impl::cancel() {
    cancel_transfer();
}

} // namespace ft_impl
