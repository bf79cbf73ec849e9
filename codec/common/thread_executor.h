// The codec's executors: one private worker thread per encoder, and the
// process-wide pool on which every decoder runs its serial queue.
#pragma once

#include "foundation/task/executor.h"

namespace vask {

// A new worker thread; its tasks run one at a time, in posting order. The
// executor object is never freed (posters may still hold the pair after the
// owner stopped it), so each one costs a small fixed amount for the rest of
// the process.
tarq::executor_pair create_thread_executor();

// Refuses further posts ("execute"); what is queued still runs, then the
// thread ends. Does not wait. The pair must come from create_thread_executor.
void stop_thread_executor(const tarq::executor_pair& executor);

// Created by the first call (at most one thread per CPU, idle workers end
// after 3000 ms) and never destroyed. Callers must not race on the first call.
tarq::executor_pair codec_thread_pool();

} // namespace vask
