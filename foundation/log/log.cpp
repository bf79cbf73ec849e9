/*
 * Takes log lines from the calling threads and lets one background thread write them to a file and
 * to standard error. log_write builds a line, asks the filter and hands it to the dumper, which
 * get_log_dumper starts on first use; the thread takes the whole queue at once, writes it as a
 * batch and sleeps until woken. The settings sit in one shared object that the dumper reads again
 * for each batch, so a new file name or cap needs no restart. With TARQ_HOST_ONLY_SERVICES
 * defined, lines go to the host's writer instead and no dumper is involved.
 */
#include "foundation/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/abi/host_slots_internal.h"
#include "foundation/base/clock.h"
#include "foundation/base/mutex.h"
#include "foundation/base/semaphore.h"
#include "foundation/flag/static_item.h"
#include "foundation/log/log_file.h"
#include "foundation/task/thread.h"

namespace tarq {

namespace {

constexpr uint32_t max_semaphore_count = 2147483647;
constexpr uint64_t unwritten_limit_without_cap = 1 << 20;
constexpr uint32_t log_file_access_kind = 4;
// Lines a peer can provoke come faster than a file takes them: past this many
// queued bytes lines are dropped, and the dumper later says how many.
constexpr std::size_t max_queued_bytes = 4 << 20;
// Charged per line, so that even empty lines use up the limit.
constexpr std::size_t queued_line_overhead = sizeof(std::string);
constexpr log_ctx dumper_log("tarq::log");

// Process-wide settings; heap-held so that the dumper may use them during exit.
struct log_settings {
    // Guards file only; the other settings are atomics and are read without it.
    std::mutex lock;
    std::string file;
    std::atomic<uint64_t> cap{0};
    std::atomic<bool> echo{true};
    std::atomic<bool> echo_stamps{true};
    std::atomic<log_filter_fn> filter{nullptr};

    std::string file_name() {
        std::lock_guard<std::mutex> g(lock);
        return file;
    }
};
log_settings& settings() {
    static log_settings* s = new log_settings;
    return *s;
}

// Opens the log file for writing only when it is a regular file of our own;
// a planted link or someone else's file is never written.
int open_log_file(const std::string& path) {
    if (const auto* cell = host::slots.file_access_hook_cell; cell && cell->fn)
        cell->fn(path.data(), path.size(), log_file_access_kind);
    // Opened without O_APPEND, because write_file_line may seek back and write over the end of the
    // file, which append mode would turn into plain appending.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The absolute, lexically normal form of a path.
std::string expand_log_path(const std::string& path) {
    // Works on the text alone and does not resolve symbolic links. With the working directory
    // "/srv/app", "../logs//a.log" becomes "/srv/logs/a.log"; a ".." at the root is ignored. An
    // empty result means an empty path or an unreadable working directory.
    if (path.empty()) return {};
    std::string full = path;
    if (path[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return {};
        full.assign(cwd).append("/").append(path);
    }
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= full.size()) {
        std::size_t j = full.find('/', i);
        if (j == std::string::npos) j = full.size();
        std::string part = full.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        i = j + 1;
    }
    std::string out;
    for (const auto& p : parts)
        out.append("/").append(p);
    return out.empty() ? "/" : out;
}

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

class log_dumper : public thread {
  public:
    explicit log_dumper(semaphore* start) : thread(true, "", 0), start_(start) {}

    void enqueue(std::string line) {
        const std::size_t cost = line.size() + queued_line_overhead;
        // Taken before the line is added: only the first entry after a swap wakes the dumper, and
        // later ones travel in the same batch.
        bool idle;
        {
            lock_guard g(lock_);
            idle = queue_.empty() && waiters_.empty();
            // queued_bytes_ never exceeds the maximum, so the subtraction cannot wrap, whereas
            // adding the cost first could.
            if (cost > max_queued_bytes - queued_bytes_)
                ++dropped_; // only a line larger than the whole queue finds it idle
            else {
                queued_bytes_ += cost;
                queue_.push_back(std::move(line));
            }
        }
        if (idle) wake_.post();
    }

    void flush() {
        // Lives on this stack. The dumper posts it while holding lock_, so taking lock_ once more
        // before returning keeps it alive until that post is over. Calling this on the dumper
        // thread would wait forever.
        semaphore done(max_semaphore_count, 0);
        bool idle;
        {
            lock_guard g(lock_);
            idle = queue_.empty() && waiters_.empty();
            waiters_.push_back(&done);
        }
        if (idle) wake_.post();
        done.wait();
        lock_guard g(lock_); // the dumper has left its posting loop
    }

  protected:
    void run() override {
        // The semaphore is a local of create_log_dumper, which goes on after this post, so the
        // pointer is given up right away.
        start_->post();
        start_ = nullptr;
        for (;;) {
            std::vector<std::string> batch;
            std::vector<semaphore*> waiters;
            uint64_t dropped = 0;
            {
                lock_guard g(lock_);
                // Lines and waiters are taken together, so a waiter is released only after the
                // lines queued before it went through write_batch. Writing happens outside the
                // lock, and threads that log do not wait for the file.
                batch.swap(queue_);
                waiters.swap(waiters_);
                // The full allowance is free again while the batch is still being written, so
                // memory can hold a batch and a new queue at the same time.
                queued_bytes_ = 0;
                dropped = std::exchange(dropped_, 0);
            }
            // Every line dropped came after the batch and before any later one.
            if (dropped != 0)
                batch.push_back(std::string(dumper_log.name) + ": queue full, " +
                                std::to_string(dropped) + " lines dropped");
            write_batch(batch);
            if (!waiters.empty()) {
                lock_guard g(lock_);
                for (auto* w : waiters)
                    w->post();
            }
            // A post made during the writing stays in the count, so lines queued meanwhile start
            // another round at once. A surplus post only causes an empty batch.
            wake_.wait();
        }
    }

  private:
    void write_batch(const std::vector<std::string>& batch) {
        log_settings& s = settings();
        const std::string path = s.file_name();
        // Opened anew for each batch, so a log file that was moved or deleted is created again
        // with the next one.
        const int fd = path.empty() ? -1 : open_log_file(path);
        if (fd >= 0) {
            // Lines kept from batches that could not open the file go first, which preserves their
            // order.
            while (!unwritten_.empty()) {
                write_file_line(fd, unwritten_.front().first, unwritten_.front().second);
                unwritten_bytes_ -= unwritten_.front().first.size();
                unwritten_.pop_front();
            }
        }
        for (const auto& line : batch) {
            const std::string text = log_escape(line);
            std::string stamp;
            try {
                // The stamp is the time of writing, not of the log_write call. If it cannot be
                // made, "N" takes its place and the line is still written.
                stamp = log_stamp(wall_time_ms());
            } catch (...) {
                stamp = "N";
            }
            std::string file_line;
            file_line.reserve(stamp.size() + text.size() + 2);
            file_line.append(stamp).append(" ").append(text).append("\n");
            if (fd >= 0)
                write_file_line(fd, file_line, stamp.size());
            else if (!path.empty())
                keep_unwritten(std::move(file_line), stamp.size());
            if (s.echo.load()) {
                if (s.echo_stamps.load())
                    std::fprintf(stderr, "%s %s\n", stamp.c_str(), text.c_str());
                else
                    std::fprintf(stderr, "%s\n", text.c_str());
            }
        }
        if (fd < 0) return;
        if (const uint64_t cap = s.cap.load()) {
            // The offset stands behind the last bytes written; if nothing was written it is still
            // 0 and trimming is skipped.
            const off_t size = lseek(fd, 0, SEEK_CUR);
            if (size > 0) log_trim_file(fd, static_cast<uint64_t>(size), cap);
        }
        ::close(fd);
    }

    void write_file_line(int fd, const std::string& file_line, std::size_t stamp_length) {
        // The collapser decides what to write and how far before the end of the file: distance 0
        // appends, a larger one starts over the existing tail.
        auto out = collapser_.add(file_line, stamp_length);
        if (lseek(fd, -static_cast<off_t>(out.distance), SEEK_END) < 0) return;
        write_all(fd, out.bytes);
    }

    // Lines the file could not take wait for the next batch, the oldest dropped first.
    void keep_unwritten(std::string file_line, std::size_t stamp_length) {
        const uint64_t cap = settings().cap.load();
        const uint64_t limit = cap ? cap : unwritten_limit_without_cap;
        // The size is added before the line is moved from. A single line above the limit removes
        // everything kept, itself included.
        unwritten_bytes_ += file_line.size();
        unwritten_.emplace_back(std::move(file_line), stamp_length);
        while (unwritten_bytes_ > limit && !unwritten_.empty()) {
            unwritten_bytes_ -= unwritten_.front().first.size();
            unwritten_.pop_front();
        }
    }

    // Guards queue_, waiters_, queued_bytes_ and dropped_.
    rec_mutex lock_;
    std::vector<std::string> queue_;
    std::vector<semaphore*> waiters_;
    std::size_t queued_bytes_ = 0; // of queue_, each line with its overhead
    uint64_t dropped_ = 0;         // lines refused since the last batch
    semaphore wake_{max_semaphore_count, 0};
    semaphore* start_;

    // Touched by the dumper thread only.
    log_repeat_collapser collapser_;
    std::deque<std::pair<std::string, std::size_t>> unwritten_;
    uint64_t unwritten_bytes_ = 0;
};

namespace {

std::atomic<log_dumper*> g_dumper{nullptr};

log_dumper* create_log_dumper() {
    // Recursive, because starting the dumper may log on this same thread. That inner call gets
    // past the lock, sees creating and returns null, so log_write prints its line directly instead
    // of waiting for itself.
    static std::recursive_mutex* create_lock = new std::recursive_mutex;
    static thread_local bool creating = false;
    std::lock_guard<std::recursive_mutex> g(*create_lock);
    if (auto* d = g_dumper.load()) return d;
    if (creating) return nullptr; // a line logged while the dumper starts
    creating = true;
    semaphore start(max_semaphore_count, 0);
    auto* d = new log_dumper(&start);
    try {
        d->detach();
        // The dumper is published only once its thread runs. If starting throws, g_dumper stays
        // null and the next line tries again.
        start.wait();
        g_dumper.store(d);
    } catch (...) {
        delete d;
        d = nullptr;
    }
    creating = false;
    return d;
}

} // namespace

log_dumper* get_log_dumper() {
    if (auto* d = g_dumper.load(std::memory_order_acquire)) return d;
    return create_log_dumper();
}

void set_log_filter(log_filter_fn filter) {
    settings().filter.store(filter);
}
log_filter_fn get_log_filter() {
    return settings().filter.load();
}

void set_log_file(const std::string& path) {
    std::string absolute;
    try {
        absolute = expand_log_path(path);
    } catch (...) {
        return;
    }
    // An empty path or a failed expansion leaves the file set before in use.
    if (absolute.empty()) return;
    log_settings& s = settings();
    std::lock_guard<std::mutex> g(s.lock);
    s.file = std::move(absolute);
}

void set_log_size_cap(uint64_t bytes) {
    settings().cap.store(bytes);
}
void set_log_stderr_echo(bool on) {
    settings().echo.store(on);
}
void set_log_stderr_timestamps(bool on) {
    settings().echo_stamps.store(on);
}

void log_write(const log_ctx& ctx, int level, const char* text, std::size_t length) {
    if (level > 0) return;
    std::string line;
    if (ctx.name && *ctx.name) {
        if (ctx.prefix) line += *ctx.prefix;
        line += ctx.name;
        line += ": ";
    }
    line.append(text, length);
#ifdef TARQ_HOST_ONLY_SERVICES
    // The host's writer is the only one: nothing is queued, filed or echoed.
    // Control characters are escaped here too: a peer's text must not start
    // a line of its own in the host's log.
    if (auto writer = host::slots.log_writer) {
        const std::string escaped = log_escape(line);
        writer(escaped.data(), escaped.size());
    }
    return;
#endif
    // Runs on the logging thread and sees the line before escaping and without a stamp; a return
    // of 0 means the filter has dealt with it.
    if (auto f = settings().filter.load(); f && f(line.data(), line.size()) == 0) return;
    if (auto* d = get_log_dumper()) {
        d->enqueue(std::move(line));
        return;
    }
    // Reached when no dumper could be had: the line is printed here without a stamp.
    if (settings().echo.load()) std::fprintf(stderr, "%s\n", log_escape(line).c_str());
}

void log_write_str(const log_ctx& ctx, int level, const std::string& text) {
    log_write(ctx, level, text.data(), text.size());
}

void log_dropped(const char* context, const char* why) noexcept {
    try {
        std::string what = "NA";
        // Meant to be called inside a catch block: the current exception is rethrown to get at its
        // text. Outside of one there is none, and "NA" is logged.
        if (std::exception_ptr failure = std::current_exception()) try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
                // Not an exception of ours: "NA" says so.
            }
        TARQ_LOG(log_ctx(context), "dropped: %1% (%2%)", why, what);
    } catch (...) {
        // The log failed itself; there is nothing left to tell.
    }
}

void log_flush() {
    if (auto f = host::slots.log_flush) {
        f();
        return;
    }
    // Reads the pointer directly, so a flush never starts the thread; without a dumper nothing is
    // queued.
    if (auto* d = g_dumper.load()) d->flush();
}

namespace {
const flag::static_item constexpr_verbose_logs("2024-02-15 LIB-1435 use constexpr verbose logs",
                                               false);
} // namespace

bool log_packed_enabled() {
    // Asked once on the first call; a later change of the flag has no effect in this process.
    static const bool enabled = constexpr_verbose_logs.enabled();
    return enabled;
}

} // namespace tarq
