/*
 * Limits how often a line is logged by keeping, per key, the time of the last admitted line and a
 * count of those refused since. A true result from admit must be followed by write under the same
 * key, because only write reports and clears the count.
 */
#include "foundation/log/log_limiter.h"

#include "foundation/base/clock.h"

namespace tarq {

namespace {

std::string with_held(const std::string& line, uint32_t held) {
    return held == 0 ? line : line + " (" + std::to_string(held) + " more held back)";
}

} // namespace

log_limiter::log_limiter(clock_fn now_ms) : now_ms_(now_ms ? now_ms : &relative_time) {}

log_limiter::~log_limiter() {
    for (const entry& e : entries_)
        if (e.held != 0) log_write_str(e.ctx, 0, with_held(e.line, e.held));
}

log_limiter::entry& log_limiter::find(std::string_view key) {
    for (entry& e : entries_)
        if (e.key == key) return e;
    // A peer choosing ever new keys must not grow the table: the last slot is shared.
    if (entries_.size() == max_keys) return entries_.back();
    entry& e = entries_.emplace_back();
    e.key = key;
    // Dated one interval back so that a new key's first line passes: at 5000 it holds 4000, and
    // the difference reaches 1000.
    e.last_ms = now_ms_() - interval_ms;
    return e;
}

bool log_limiter::admit(std::string_view key) {
    entry& e = find(key);
    const int64_t now = now_ms_();
    if (now - e.last_ms >= interval_ms) {
        e.last_ms = now;
        return true;
    }
    ++e.held;
    return false;
}

void log_limiter::write(const log_ctx& ctx, std::string_view key, const std::string& line) {
    entry& e = find(key);
    log_write_str(ctx, 0, with_held(line, e.held));
    e.held = 0;
    e.ctx = ctx;
    e.line = line;
}

} // namespace tarq
