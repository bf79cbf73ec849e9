/*
 * Builds each line from an optional context prefix and name plus the text, offers it to an
 * atomically stored process-wide filter, and writes it to standard error unless the filter returns
 * 0. Lines with a level above zero are discarded before anything is built.
 */
#include "foundation/log.h"

#include <atomic>
#include <cstdio>

namespace tarq {

namespace {
std::atomic<log_filter_fn> g_filter{nullptr};
}

void set_log_filter(log_filter_fn filter) { g_filter.store(filter); }
log_filter_fn get_log_filter() { return g_filter.load(); }

void log_write(const log_ctx& ctx, int level, const char* text, std::size_t length) {
    if (level > 0) return;
    std::string line;
    if (ctx.name && *ctx.name) {
        if (ctx.prefix) line += *ctx.prefix;
        line += ctx.name;
        line += ": ";
    }
    line.append(text, length);
    if (auto f = g_filter.load(); f && f(line.data(), line.size()) == 0) return;
    // Without a consumer the line goes to standard error.
    line += '\n';
    // One fwrite for the whole line keeps output from other threads out of its middle.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void log_write_str(const log_ctx& ctx, int level, const std::string& text) {
    log_write(ctx, level, text.data(), text.size());
}

bool log_packed_enabled() {
    // Compiled-in default of "2024-02-15 LIB-1435 use constexpr verbose logs".
    static const bool enabled = true;
    return enabled;
}

} // namespace tarq
