// Logging: every line names a context; messages are "%N%" formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/text/format.h"

namespace tarq {

struct log_ctx {
    const char* name = nullptr;          // null or empty: the line carries no name
    bool enabled = true;                 // kept for layout; never consulted
    const std::string* prefix = nullptr; // optional text before the name

    constexpr log_ctx(const char* n = nullptr, const std::string* p = nullptr)
        : name(n), prefix(p) {}
};

inline log_ctx make_log_ctx(const char* name, const std::string* prefix = nullptr) {
    return log_ctx(name, prefix);
}

// The log filter sees every finished line first; a result of 0 consumes it.
using log_filter_fn = int32_t (*)(const char* text, std::size_t length);
void set_log_filter(log_filter_fn filter);
log_filter_fn get_log_filter();

// Without a filter consuming them, lines go to the log dumper thread, which
// writes them in batches to the log file (and to standard error when the echo is on).
void log_write(const log_ctx& ctx, int level, const char* text, std::size_t length);
void log_write_str(const log_ctx& ctx, int level, const std::string& text);

// Inside a catch handler whose failure the caller may drop: logs under
// `context` that it is dropped, why, and the exception's text. Never throws.
// Not for the code the log itself runs on (mutex, semaphore, thread).
void log_dropped(const char* context, const char* why) noexcept;

// Returns once every line queued before the call is written; at once without a dumper.
void log_flush();

// An empty or unusable path keeps the previous file.
void set_log_file(const std::string& path);
void set_log_size_cap(uint64_t bytes); // 0: no cap
void set_log_stderr_echo(bool on);
void set_log_stderr_timestamps(bool on);

class log_dumper;
log_dumper* get_log_dumper();

// Whether log calls use the packed engine; read once per process.
bool log_packed_enabled();

template <class... A> void log_fmt(const log_ctx& ctx, std::string_view fmt, const A&... args) {
    log_write_str(ctx, 0, format(fmt, args...));
}

template <class... A> void log_packed(const log_ctx& ctx, packed_view d, const A&... args) {
    log_write_str(ctx, 0, format_packed(d, args...));
}

} // namespace tarq

// Call-site rule: the packed descriptor when enabled, else the run-time format.
#define TARQ_LOG(ctx, fmt, ...)                                                                    \
    do {                                                                                           \
        if (::tarq::log_packed_enabled())                                                          \
            ::tarq::log_packed((ctx), TARQ_PACKED_FORMAT(fmt) __VA_OPT__(, ) __VA_ARGS__);         \
        else                                                                                       \
            ::tarq::log_fmt((ctx), (fmt)__VA_OPT__(, ) __VA_ARGS__);                               \
    } while (0)
