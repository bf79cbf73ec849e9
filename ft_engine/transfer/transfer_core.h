// ft_impl::transfer_core: what a transfer's sending or receiving side reaches
// of the transfer it belongs to. The transfer owns its side; the side keeps a
// reference to the core and runs on the core's executor, where every
// operation here is called unless it says otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/task/fut.h"
#include "foundation/task/task.h"
#include "ft_engine/engine_entry.h"
#include "ft_engine/transfer/transfer_ifc.h"

class netbuf;

namespace tarq {
class rec_mutex;
} // namespace tarq
namespace zarnjson {
class element;
}

namespace ft_impl {

class engine_host;
class piped_hash;
class rate_meter;
struct flow_control;

// The transfer's byte counts as published in "progress.size" and "progress.done".
struct transfer_progress {
    uint64_t total = 0, done = 0;
};

class transfer_core : public ft::transfer_ifc {
  public:
    // ---- what the transfer is ----
    virtual engine_host& session() const = 0;
    virtual const std::string& id() const = 0;
    virtual uint32_t number() const = 0;
    virtual const std::string& log_prefix() const = 0;
    virtual transfer_type type() const = 0;
    virtual bool remote_dialogs() const = 0;
    virtual bool cancelled() const = 0;
    virtual bool cancelled_by_peer() const = 0;
    virtual bool finished() const = 0;
    virtual bool paused() const = 0;
    virtual transfer_progress& progress() = 0;
    // The data's SHA-256 for the audit; both sides feed it.
    virtual piped_hash& file_hash() = 0;

    // ---- the peer ----
    // Sends and notes the progress; a refused send ends the transfer.
    virtual bool send(const netbuf& packet) = 0;
    // SendAckAbort with this transfer's id; an abort is then handled here too.
    virtual void ack_abort(int64_t reason, const netbuf* payload = nullptr) = 0;
    // An abort with a user text as payload (always sent: the peer shows it).
    virtual void ack_abort_text(int64_t reason, const std::string& text) = 0;
    // Sends the pause flag and the rate limit to the peer (with "use_options").
    virtual void send_option() = 0;
    // Packets from the peer wait while held (a file's opening is undecided).
    virtual void hold_packets() = 0;
    virtual void release_packets() = 0;

    // ---- flow control and the meters ----
    // The window and the limit; the meters only under meter_lock().
    virtual flow_control& flow() = 0;
    virtual rate_meter& wire_meter() = 0;
    virtual rate_meter& uncompressed_meter() = 0;
    virtual tarq::rec_mutex& meter_lock() = 0;
    // Bytes sent: wire on both meters, saved by compression on the uncompressed one.
    virtual void count_sent(std::size_t wire, std::size_t saved, bool marked) = 0;
    // Bytes of the files that did not cross the wire (skipped, resumed, inflated).
    virtual void count_uncompressed(uint64_t bytes) = 0;

    // ---- status ----
    virtual void set_text(const std::string& key, const std::string& value) = 0;
    virtual void set_number(const std::string& key, int64_t value) = 0;
    virtual std::string get_text(const std::string& key) const = 0;
    virtual void update_status(const std::string& state, int32_t level, bool by_peer) = 0;
    virtual void publish_done() = 0;
    virtual void flush_audit() = 0;
    virtual void end_with_cancel(bool by_peer) = 0;
    // The older form's cancel: marked, not reported.
    virtual void mark_cancelled() = 0;
    virtual void finish() = 0;
    // The end without improve_code: it waits for the host's "transfer_completed_notify".
    virtual void end_transfer() = 0;

    // ---- dialogs and the executor ----
    // A host dialog on the session's node; completes on any thread.
    virtual tarq::fut<zarnjson::element> ask(const std::string& name,
                                             const zarnjson::element& fields) = 0;
    virtual tarq::executor_pair executor() = 0;
    // Runs fn on the executor, the transfer held meanwhile; a failure is logged.
    virtual void post(std::function<void()> fn) = 0;
    // Runs fn(value) on the executor once f is final; the stall watch pauses meanwhile.
    template <class T, class F> void then(const tarq::fut<T>& f, F fn);

  protected:
    // then()'s bracket round each wait.
    virtual void wait_begins() = 0;
    virtual void wait_ends() = 0;
};

void log_step_failure(const transfer_core& t, const char* what);

template <class T, class F> void transfer_core::then(const tarq::fut<T>& f, F fn) {
    wait_begins();
    tarq::refc_obj<transfer_core> self(this);
    tarq::start_xtask(executor(), f, [self, fn = std::move(fn)](tarq::fut<T> r) mutable {
        self->wait_ends();
        try {
            fn(r);
        } catch (const tarq::exception& e) {
            log_step_failure(*self.get(), e.what());
        } catch (...) {
            log_step_failure(*self.get(), "continuation failed");
        }
    });
}

} // namespace ft_impl
