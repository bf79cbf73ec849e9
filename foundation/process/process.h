// Running a program to its end, and waiting on one descriptor.
#pragma once

#include <string>
#include <vector>

namespace tarq {

// Runs program (searched on PATH) with args. timeout_s -1 detaches it into a
// session of its own and returns 0; otherwise the result is the exit code, or
// minus the signal that ended it (-9 when it could not be started). Throws
// "system" when fork or waitpid fails or the timeout passes (the program is
// killed first).
int system(const std::string& program, const std::vector<std::string>& args, int timeout_s);

// Polls fd for input (readable given) and output (writable given) for up to
// timeout_s seconds (negative: no limit); every given flag is set on return,
// all false after a timeout. Throws when poll fails.
void wait_for_event(int fd, bool* readable, bool* writable, bool* error, int timeout_s);

namespace detail {
// The whole-second reading of the relative clock that process deadlines use.
int64_t process_clock_s();
// True once the whole-second clock has gone past deadline_s.
inline bool deadline_passed(int64_t deadline_s) {
    return process_clock_s() > deadline_s;
}
void sleep_poll_interval();
} // namespace detail

} // namespace tarq
