#include "codec/common/thread_executor.h"

#include <memory>
#include <vector>

#include "foundation/base/exception.h"
#include "foundation/base/mutex.h"
#include "foundation/log/log.h"
#include "foundation/process/system_info.h"
#include "foundation/task/manual_executor.h"
#include "foundation/task/thread.h"
#include "foundation/task/thread_pool.h"

namespace vask {

namespace {

constexpr tarq::log_ctx log_ctx("vask_executor");
constexpr int64_t pool_idle_timeout_ms = 3000;

// A unit whose failure is logged before the queue drops it.
struct logged_unit {
    tarq::exec_fn unit;

    static void run(void* self) {
        const tarq::exec_fn& u = static_cast<logged_unit*>(self)->unit;
        try {
            if (u.run) u.run(u.arg);
        } catch (const tarq::exception& e) {
            TARQ_LOG(log_ctx, "exc: %1%", std::string(e.what()));
        } catch (...) {
            TARQ_LOG(log_ctx, "exc: na");
        }
    }
    static void release(void* self) {
        std::unique_ptr<logged_unit> cell(static_cast<logged_unit*>(self));
        cell->unit.drop();
    }
};

// A manual executor drained by a thread of its own. Unlike a bare manual
// executor, a stopped one refuses new posts yet still runs what it accepted:
// the stop travels through the queue behind those units.
class thread_executor final : public tarq::thread {
  public:
    thread_executor() : tarq::thread(false, std::string(), 0), queue_(pair()) {}

    tarq::executor_pair pair() { return {&thread_executor::post, this}; }

    static void post(void* context, tarq::run_fn run, tarq::run_fn release, void* arg) {
        auto* self = static_cast<thread_executor*>(context);
        auto cell = std::make_unique<logged_unit>(logged_unit{{run, release, arg}});
        tarq::lock_guard g(self->lock_);
        if (!self->running_) {
            g.unlock();
            TARQ_LOG(log_ctx, "not running any more");
            throw tarq::exception("execute");
        }
        self->queue_.post({logged_unit::run, logged_unit::release, cell.get()});
        cell.release();
    }

    void stop() {
        tarq::lock_guard g(lock_);
        if (!running_) return;
        running_ = false;
        queue_.post(
            {[](void* q) { static_cast<tarq::manual_executor*>(q)->stop(); }, nullptr, &queue_});
    }

  protected:
    void run() override {
        while (queue_.run()) {
        }
        TARQ_LOG(log_ctx, "exiting");
    }

  private:
    tarq::rec_mutex lock_; // orders posts against stop
    bool running_ = true;
    tarq::manual_executor queue_;
};

// Every executor ever made stays reachable here: a poster may still use a
// stopped executor's pair, so none is ever freed.
std::vector<thread_executor*>& all_executors() {
    static auto* list = new std::vector<thread_executor*>;
    return *list;
}
tarq::rec_mutex& all_executors_lock() {
    static auto* m = new tarq::rec_mutex;
    return *m;
}

} // namespace

tarq::executor_pair create_thread_executor() {
    auto* e = new thread_executor;
    {
        tarq::lock_guard g(all_executors_lock());
        all_executors().push_back(e);
    }
    e->detach();
    return e->pair();
}

void stop_thread_executor(const tarq::executor_pair& executor) {
    if (executor.post != &thread_executor::post || !executor.context)
        tarq::raise_error_in("stop_thread_executor");
    static_cast<thread_executor*>(executor.context)->stop();
}

tarq::executor_pair codec_thread_pool() {
    static tarq::executor_pair pool = [] {
        const int cpus = tarq::get_cpu_count();
        auto* p =
            new tarq::thread_pool(static_cast<uint32_t>(cpus > 0 ? cpus : 1), pool_idle_timeout_ms);
        return p->pair();
    }();
    return pool;
}

} // namespace vask
