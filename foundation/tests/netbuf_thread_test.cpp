/*
 * Three writer threads each grow a buffer of their own and queue copies of it, together with the
 * text expected in them, for one reader thread. The reader appends to each copy, which shares
 * chunks with a buffer still being written, and compares the result. One mutex guards the queue
 * and the count of finished writers; the buffers themselves are used without a lock.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/io/netbuf.h"

namespace {

// Copies handed to other threads while the writer keeps appending: shared
// chunks never change, and cached blocks move between threads safely.
TEST(netbuf_threads, shared_copies_stay_intact_while_the_writer_appends) {
    constexpr int copies_per_writer = 2000;
    constexpr int writers = 3;
    std::mutex m;
    std::condition_variable ready;
    std::deque<std::pair<netbuf, std::string>> queue;
    int finished_writers = 0;

    auto writer = [&](int id) {
        netbuf b;
        std::string model;
        for (int i = 0; i < copies_per_writer; ++i) {
            // The writer's number is part of the text, so bytes from another writer's chunk would
            // be noticed.
            const std::string piece = std::to_string(id) + ":" + std::to_string(i) + ";";
            b.append_string(piece);
            model += piece;
            if (model.size() > 4000) { // keep it small, and release chunks on this side too
                b.consume_front(1000);
                model.erase(0, 1000);
            }
            // Made before the lock is taken, since b belongs to this thread alone. Only the move
            // into the queue needs the mutex.
            netbuf copy(b);
            std::lock_guard g(m);
            queue.emplace_back(std::move(copy), model);
            ready.notify_one();
        }
        // Changed under the mutex, so the reader cannot miss the last notification between testing
        // its condition and going to sleep.
        std::lock_guard g(m);
        ++finished_writers;
        ready.notify_all();
    };

    // Touched by the reader thread alone and read after its join, so they need no lock.
    int checked = 0, wrong = 0;
    auto reader = [&] {
        for (;;) {
            std::unique_lock g(m);
            ready.wait(g, [&] { return !queue.empty() || finished_writers == writers; });
            // An empty queue after the wait means that all writers are done; the reader therefore
            // drains everything first.
            if (queue.empty()) return;
            auto item = std::move(queue.front());
            queue.pop_front();
            // Appending and comparing happen outside the lock, so they overlap with writers at
            // work.
            g.unlock();
            item.first.append_string("reader's own tail"); // must not land in a shared chunk
            if (item.first.to_string() != item.second + "reader's own tail") ++wrong;
            ++checked;
        }
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i)
        threads.emplace_back(writer, i);
    std::thread r(reader);
    for (auto& t : threads)
        t.join();
    r.join();
    // 3 * 2000 = 6000; without this count, a reader that stopped early would pass.
    EXPECT_EQ(checked, writers * copies_per_writer);
    EXPECT_EQ(wrong, 0);
}

} // namespace
