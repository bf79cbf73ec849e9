// Lines a peer can provoke once per message ("key is forbidden" for every
// key-up of a key never pressed) would otherwise flood the log. A limiter
// belongs to one object (one connection) and lets each line through at most
// once per interval; the number held back is written with the next one.
// Not thread-safe: it lives on its owner's executor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/log/log.h"

namespace tarq {

class log_limiter {
  public:
    static constexpr int64_t interval_ms = 1000;
    // Distinct keys tracked; lines of further keys share one slot.
    static constexpr std::size_t max_keys = 64;
    using clock_fn = int64_t (*)();

    explicit log_limiter(clock_fn now_ms = nullptr);
    // Writes the counts still held back.
    ~log_limiter();
    log_limiter(const log_limiter&) = delete;
    log_limiter& operator=(const log_limiter&) = delete;

    // True when a line under `key` (usually the call site's format) may be
    // written now; false counts it as held back.
    bool admit(std::string_view key);
    // Writes an admitted line, followed by how many were held back before it.
    // The context must outlive the limiter, which may write under it at the end.
    void write(const log_ctx& ctx, std::string_view key, const std::string& line);

  private:
    struct entry {
        std::string key;
        int64_t last_ms = 0;
        uint32_t held = 0;
        log_ctx ctx;
        std::string line; // the last written, for the count left at the end
    };
    entry& find(std::string_view key);

    clock_fn now_ms_;
    std::vector<entry> entries_;
};

// The limited form of TARQ_LOG: the line is built only when admitted.
#define TARQ_LOG_LIMITED(limiter, key, ctx, fmt, ...)                                              \
    do {                                                                                           \
        if ((limiter).admit(key))                                                                  \
            (limiter).write(                                                                       \
                (ctx), (key),                                                                      \
                ::tarq::log_packed_enabled()                                                       \
                    ? ::tarq::format_packed(TARQ_PACKED_FORMAT(fmt) __VA_OPT__(, ) __VA_ARGS__)    \
                    : ::tarq::format((fmt)__VA_OPT__(, ) __VA_ARGS__));                            \
    } while (0)

} // namespace tarq
