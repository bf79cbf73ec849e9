// ft_impl::audit_queue: a transfer's audit records on their way to the
// connection's audit. The transfer's executor only queues a record; a task on
// the engine pool, started shortly after, writes what is queued, in order, so
// that the records of each file (and the host's sink behind them) do not hold
// up the files.
// flush() writes everything queued so far before it returns; the transfer
// calls it before its outcome becomes visible, so that neither the host nor
// the history sees an outcome before the records that led to it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "foundation/base/refcount.h"
#include "ft_engine/engine_host.h"

namespace ft_impl {

class audit_queue final : public tarq::refc_obj_class {
  public:
    audit_queue(tarq::refc_obj<engine_audit> audit, std::string log_prefix);

    void add(int32_t level, audit_pairs pairs);
    // Waits for a write under way on another thread; writes the rest here.
    void flush();

  private:
    struct entry {
        int32_t level;
        audit_pairs pairs;
    };

    void write_posted();
    // Until the queue is empty; l is held on entry and on return, not while writing.
    void write_all(std::unique_lock<std::mutex>& l);

    const tarq::refc_obj<engine_audit> audit_;
    const std::string log_prefix_;
    std::mutex lock_;
    std::condition_variable written_;
    std::deque<entry> queue_; // under lock_
    bool writing_ = false;    // under lock_: a thread writes records taken from queue_
    bool posted_ = false;     // under lock_: a writer task waits to run
};

} // namespace ft_impl
