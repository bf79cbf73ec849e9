/*
 * Hands out 31-bit values from the host's generator when one is installed, otherwise from one
 * process-wide MT19937 whose state a lock guards. random_init must run before that fallback is
 * used, because random dereferences the lock it creates.
 */
#include "foundation/base/random.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <random>

#include "foundation/abi/host_slots_internal.h"
#include "foundation/base/mutex.h"
#include "foundation/task/thread.h"

namespace tarq {

namespace {

rec_mutex* g_random_lock = nullptr;
std::mt19937 g_mt{5489u};

uint32_t seed_sum() {
    return static_cast<uint32_t>(
        static_cast<uint64_t>(getpid()) + static_cast<uint64_t>(pthread_self()) +
        static_cast<uint64_t>(std::time(nullptr)) + static_cast<uint64_t>(std::clock()));
}

} // namespace

uint32_t random() {
    if (auto f = host::slots.random) return f();
    lock_guard g(*g_random_lock);
    // Dropping the low bit brings 32 bits down to 31: 0xFFFFFFFF becomes 2,147,483,647.
    return static_cast<uint32_t>(g_mt()) >> 1;
}

void random_init() {
    g_random_lock = new rec_mutex;
    random_seed(seed_sum());
}

void random_seed(uint32_t seed) {
    // Before random_init there is no lock yet, so an early seed goes straight to the engine;
    // random_init later replaces it.
    if (g_random_lock) {
        lock_guard g(*g_random_lock);
        g_mt.seed(seed);
    } else {
        g_mt.seed(seed);
    }
}

void seed_c_random(bool flag) {
    if (!flag) return;
    std::srand(seed_sum());
    ::srandom(seed_sum());
}

} // namespace tarq
