#include "ft_engine/transfer/piped_hash.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "foundation/base/exception.h"
#include "foundation/crypto/crypto_hash.h"
#include "foundation/io/netbuf.h"

namespace ft_impl {

namespace {

// Data queued beyond this holds the caller: the hash falls behind only as
// far as the memory a transfer may pin for it.
constexpr std::size_t max_queued_bytes = std::size_t{8} << 20;

} // namespace

// What the caller and the unit on the pool share. The hash is the unit's
// while one runs and the caller's once it is idle.
struct piped_hash::queue {
    explicit queue(std::unique_ptr<xstd::crypto_hash_common> h) : hash(std::move(h)) {}

    std::unique_ptr<xstd::crypto_hash_common> hash;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<netbuf> parts;     // under lock
    std::size_t queued_bytes = 0; // under lock
    bool running = false;         // under lock: a unit owns the hash
    bool failed = false;          // under lock: a part could not be hashed

    // Hashes what is queued, in order, until nothing is left.
    void drain() {
        std::unique_lock<std::mutex> l(lock);
        while (!parts.empty()) {
            netbuf part = std::move(parts.front());
            parts.pop_front();
            l.unlock();
            bool hashed = true;
            try {
                xstd::crypto_hash_common::update_netbuf(*hash, part);
            } catch (const tarq::exception&) {
                // Reported by final(); the rest is still taken off the queue.
                hashed = false;
            }
            const std::size_t n = part.size();
            part = netbuf(); // the chunks go before the caller may reuse them
            l.lock();
            failed = failed || !hashed;
            queued_bytes -= n;
            changed.notify_all();
        }
        running = false;
        changed.notify_all();
    }

    struct unit {
        std::shared_ptr<queue> q;
        bool ran = false;
    };
    static void run_unit(void* arg) {
        auto* u = static_cast<unit*>(arg);
        u->ran = true;
        u->q->drain();
    }
    // Also for a unit the pool gives up on: its parts are hashed here, so
    // the caller's wait ends.
    static void release_unit(void* arg) {
        auto* u = static_cast<unit*>(arg);
        if (!u->ran) u->q->drain();
        delete u;
    }
};

piped_hash::piped_hash(std::unique_ptr<xstd::crypto_hash_common> hash,
                       const tarq::executor_pair& pool)
    : queue_(std::make_shared<queue>(std::move(hash))), pool_(pool) {}

piped_hash::~piped_hash() {
    wait_idle();
}

void piped_hash::wait_idle() {
    std::unique_lock<std::mutex> l(queue_->lock);
    queue_->changed.wait(l, [&] { return !queue_->running; });
}

void piped_hash::reset() {
    wait_idle();
    queue_->failed = false;
    queue_->hash->reset();
    fed_ = 0;
}

void piped_hash::update(const netbuf& data) {
    const std::size_t n = data.size();
    if (n == 0) return;
    const bool piped = pool_ && fed_ >= piped_hash_threshold;
    fed_ += n;
    if (!piped) {
        // Nothing of this file is queued yet: the hash is the caller's.
        xstd::crypto_hash_common::update_netbuf(*queue_->hash, data);
        return;
    }
    queue& q = *queue_;
    {
        std::unique_lock<std::mutex> l(q.lock);
        q.changed.wait(l, [&] { return q.queued_bytes < max_queued_bytes; });
        q.parts.push_back(data);
        q.queued_bytes += n;
        if (q.running) return;
        q.running = true;
    }
    auto* u = new queue::unit{queue_};
    try {
        tarq::post(pool_, {queue::run_unit, queue::release_unit, u});
    } catch (const tarq::exception&) {
        // Refused: hashed here instead.
        queue::release_unit(u);
    }
}

std::string piped_hash::final() {
    wait_idle();
    if (queue_->failed) tarq::raise_error_in("piped_hash");
    return queue_->hash->final();
}

} // namespace ft_impl
