#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/base/mutex.h"

namespace {

TEST(RecMutex, RecursiveAndGuarded) {
    tarq::rec_mutex m;
    tarq::lock_guard outer(m);
    {
        tarq::lock_guard inner(m); // recursive: the holder may lock again
    }
    outer.unlock();
    EXPECT_EQ(outer.held(), nullptr);
    outer.unlock(); // released guards do nothing
}

TEST(RecMutex, UnlockGuardLetsOthersInAndRelocks) {
    tarq::rec_mutex m;
    std::atomic<bool> other_ran{false};
    tarq::lock_guard g(m);
    {
        tarq::unlock_guard u(g);
        std::thread t([&] {
            tarq::lock_guard g2(m);
            other_ran = true;
        });
        t.join();
    }
    EXPECT_TRUE(other_ran);
    // Held again: another thread cannot take it now.
    std::atomic<bool> took{false};
    std::thread t([&] {
        if (pthread_mutex_trylock(m.native()) == 0) {
            took = true;
            pthread_mutex_unlock(m.native());
        }
    });
    t.join();
    EXPECT_FALSE(took);
}

TEST(RecMutex, CounterUnderContention) {
    tarq::rec_mutex m;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                tarq::lock_guard g(m);
                ++counter;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 80000);
}

TEST(ProcessLock, IsRecursive) {
    tarq::process_lock_guard a;
    tarq::process_lock_guard b;
    SUCCEED();
}

} // namespace
