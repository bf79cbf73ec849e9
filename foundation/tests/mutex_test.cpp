#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/base/mutex.h"
#include "foundation/testing/eventually.h"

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

// The holder takes the lock again without blocking, and keeps it until its
// last guard ends. The holder is a thread of its own so that a lock that is
// not recursive fails the test instead of hanging it.
TEST(ProcessLock, IsRecursive) {
    std::atomic<bool> nested{false}, other_in{false}, other_in_while_held{true};
    std::thread holder([&] {
        std::thread other;
        {
            tarq::process_lock_guard outer;
            {
                tarq::process_lock_guard inner;
                nested = true;
            }
            other = std::thread([&] {
                tarq::process_lock_guard g;
                other_in = true;
            });
            // Absence can only be sampled: long enough for the other thread to get in.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            other_in_while_held = other_in.load();
        }
        other.join();
    });
    if (!tarq_test::eventually([&] { return nested.load(); })) {
        holder.detach(); // blocked on its own lock for good
        FAIL() << "the holder could not take the lock a second time";
    }
    holder.join();
    EXPECT_FALSE(other_in_while_held) << "one guard's end released the lock";
    EXPECT_TRUE(other_in);
}

} // namespace
