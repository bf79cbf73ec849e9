// transfer_impl::options_state_callback: the host's controls of one running
// transfer, requests on its "run.id_N" node: pause, cancel, limit_bps,
// destination, clear, bps and show_directory. Pause and the rate limit are
// mirrored to the peer with option packets. Everything but "bps" runs on the
// transfer's executor; "bps" is answered on the asking thread from the
// meters, under the transfer's lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/abi/plugin.h"
#include "foundation/base/refcount.h"
#include "ft_engine/transfer/transfer_impl.h"

namespace ft_impl {

// Bytes per ms; the flow control multiplies the limit, so a value from the
// host or the peer is held to this before it is stored.
inline constexpr int64_t max_limit_bps = int64_t{1} << 40;
int64_t clamp_limit_bps(int64_t value);

class transfer_impl::options_state_callback final : public plugin::state_callback_proxy {
  public:
    // The host's reference, once subscribed, keeps the handler, and through
    // it the transfer, until the transfer lets it go.
    explicit options_state_callback(transfer_impl& transfer);
    // On the transfer's node, "show_directory" with the confirmation dialog.
    void subscribe_all();
    // Unsubscribes and drops the reference to the transfer.
    void forget_transfer();

    zarnjson::element handle(const std::string& name, const zarnjson::element& value) override;
    tarq::fut<zarnjson::element> call_async(const std::string& name,
                                            const zarnjson::element& value) override;

  private:
    tarq::refc_obj<transfer_impl> transfer() const;

    mutable std::mutex lock_; // transfer_: the session's end lets go on a host thread
    tarq::refc_obj<transfer_impl> transfer_;
};

} // namespace ft_impl
