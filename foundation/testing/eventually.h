// Waiting in tests for what another thread or process makes true.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace tarq_test {

// Long enough that only a hang runs out: tests assert what happens, never how fast.
inline constexpr std::chrono::milliseconds default_wait{10000};
// For the runtime's own threads ending or starting, which sanitizer builds slow most.
inline constexpr std::chrono::milliseconds hang_wait{60000};

// Polls condition until it holds (true) or timeout has passed (false). The
// pause between polls grows from 1 ms to 50 ms, so that a condition which
// runs a program on each poll does not crowd a loaded machine.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds timeout = default_wait) {
    constexpr std::chrono::milliseconds longest_pause{50};
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::chrono::milliseconds pause{1};
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, longest_pause);
    }
    return true;
}

} // namespace tarq_test
