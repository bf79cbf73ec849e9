// ft::ordered_executor: the one-at-a-time executor of a transfer (and of the
// file manager): a serial queue over a parent executor, normally the
// process-wide engine pool.
#pragma once

#include <cstdint>

#include "foundation/task/executor.h"
#include "foundation/task/serial_executor.h"

namespace ft {

class ordered_executor {
  public:
    ordered_executor(uint8_t mode, const tarq::executor_pair& parent)
        : mode_(mode), queue_(parent) {}

    // Posts to the serial queue; valid while this object exists.
    tarq::executor_pair executor() { return queue_.pair(); }
    uint8_t mode() const { return mode_; }

  private:
    uint8_t mode_;
    tarq::serial_executor queue_;
};

// One thread per online processor, idle threads ending after 2 s; made on
// first use and kept to the end of the process.
tarq::executor_pair engine_pool();

} // namespace ft
