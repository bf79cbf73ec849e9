// A short tour of the foundation: runtime start-up, messages, threads, clocks.
#include <cstdio>

#include "foundation/abi/runtime.h"
#include "foundation/base/clock.h"
#include "foundation/base/exception.h"
#include "foundation/base/random.h"
#include "foundation/base/refcount.h"
#include "foundation/base/semaphore.h"
#include "foundation/log/log.h"
#include "foundation/process/process_times.h"
#include "foundation/task/thread.h"
#include "foundation/text/format.h"

namespace {

constexpr tarq::log_ctx demo_log("tarq_demo");

class worker : public tarq::thread {
  public:
    worker(tarq::semaphore& done, int n) : tarq::thread(false, "worker", n), done_(done) {}
    long sum = 0;

  private:
    void run() override {
        // Busy for 150 ms so that the CPU sampler has something to see.
        const int64_t until = tarq::relative_time() + 150;
        for (long i = 1; tarq::relative_time() < until; ++i)
            sum += i % 7;
        done_.post();
    }
    tarq::semaphore& done_;
};

} // namespace

int main() {
    // A failed start-up is reported with plain stdio and ends the program before the first use of
    // the log.
    if (!tarq::startup(nullptr)) {
        std::fprintf(stderr, "runtime start-up failed\n");
        return 1;
    }
    TARQ_LOG(demo_log, "runtime started at tick %1% ms",
             static_cast<long long>(tarq::relative_time()));

    try {
        // Error number 2 is ENOENT on POSIX systems; the throw is only there to show how what()
        // words such an error.
        throw tarq::exception::error_from_errno("rename", "move_file", 2);
    } catch (const tarq::exception& e) {
        TARQ_LOG(demo_log, "an error reads: %1%", e.what());
    }

    auto cpu = tarq::process_times::create(100, false);
    tarq::semaphore done(4, 0);
    // The workers are declared after the semaphore and so destroyed before it, which keeps their
    // done_ reference valid to the end.
    worker a(done, 1), b(done, 2);
    a.detach();
    b.detach();
    // Each worker posts once as its last step, so two waits are needed before both loops are known
    // to be over.
    done.wait();
    done.wait();
    a.join();
    b.join();
    TARQ_LOG(demo_log, "%1% and %2% ran for 150 ms each", a.name(), b.name());

    double sys = -1, user = -1;
    cpu->usage(sys, user, false);
    std::printf("cpu usage over the last 100 ms: system %.3f, user %.3f\n", sys, user);
    // C++ leaves the order of evaluating arguments open, so the numbers may not print in the order
    // they were drawn.
    std::printf("three random numbers: %u %u %u\n", tarq::random(), tarq::random(), tarq::random());
    std::printf("wall clock: %lld ms since 1970\n", static_cast<long long>(tarq::wall_time_ms()));
    return 0;
}
