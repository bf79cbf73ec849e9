#include "foundation/fs/fs_notifier.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "foundation/base/checked.h"
#include "foundation/base/exception.h"
#include "foundation/fs/dir_iterator.h"
#include "foundation/fs/file_system.h"
#include "foundation/fs/unique_fd.h"
#include "foundation/log/log.h"
#include "foundation/task/thread.h"
#include "foundation/text/format.h"

namespace tarq {

void fs_notifier_cb::watch_established(const std::string&) {}
void fs_notifier_cb::watch_failed(const std::string&) {}

namespace {

constexpr uint32_t watch_mask =
    IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF;
static_assert(watch_mask == 0x7C2);
constexpr std::size_t inotify_read_size = 4096;
constexpr int max_epoll_events = 2;

const log_ctx ctor_log("inotify_fs_thread::ctor");
const log_ctx add_log("inotify_fs_thread::add");
const log_ctx run_log("inotify_fs_thread::run");
const log_ctx watch_log("notify_struct");

// Runs one step of the watcher; a failure is logged, so that it never ends the thread.
template <class F> void guarded(F step) {
    try {
        step();
    } catch (const std::exception& e) {
        TARQ_LOG(run_log, "failed: %1%", std::string(e.what()));
    } catch (...) {
        TARQ_LOG(run_log, "failed");
    }
}

// An entry that cannot be examined (a dangling link, one removed meanwhile)
// is not a directory to watch.
bool is_watchable_directory(const std::string& path) {
    try {
        return is_directory(path);
    } catch (const exception&) {
        return false;
    }
}

bool is_within(const std::string& path, const std::string& folder) {
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
            path[folder.size()] == '/');
}

} // namespace

// inotify gives one watch descriptor per directory, whichever request and
// path named it, so a watch is removed only when its last user lets go.
class watch_table {
  public:
    explicit watch_table(int inotify) : inotify_(inotify) {}

    int add(const std::string& path) {
        const int wd = ::inotify_add_watch(inotify_, path.c_str(), watch_mask);
        if (wd >= 0) ++users_[wd];
        return wd;
    }
    void remove(int wd) {
        const auto it = users_.find(wd);
        if (it == users_.end() || --it->second > 0) return;
        users_.erase(it);
        ::inotify_rm_watch(inotify_, wd); // gone already when its directory was deleted
    }

  private:
    int inotify_;
    std::map<int, int> users_;
};

// One watch request: its root and every directory watched for it. Lives on
// the watcher thread once handed over.
class notify_struct : public refc_obj_class {
  public:
    notify_struct(const std::string& root, uint32_t depth, const refc_obj<fs_notifier_cb>& callback,
                  watch_table& watches)
        : root_(root), reported_(root), depth_(depth), callback_(callback), watches_(watches) {}
    ~notify_struct() override {
        for (const auto& [path, dir] : dirs_)
            watches_.remove(dir.wd);
    }

    bool watching() const { return !dirs_.empty(); }

    // A request not watching tries its root (again); a retry that succeeds is a change.
    void check(bool retry) {
        if (watching()) return;
        if (add_watch(root_, depth_, true) && retry) report_changed();
    }

    void on_event(const inotify_event& record, std::string_view name) {
        std::vector<std::string> hit;
        for (const auto& [path, dir] : dirs_)
            if (dir.wd == record.wd) hit.push_back(path);
        for (const std::string& path : hit) {
            const auto it = dirs_.find(path);
            if (it == dirs_.end()) continue; // removed with a folder above it
            const uint32_t depth = it->second.depth;
            if (record.mask & IN_DELETE_SELF) {
                remove_watches(path);
                continue;
            }
            // A folder moved out leaves the watch; one moved in joins it like a new one.
            if ((record.mask & IN_MOVED_FROM) && (record.mask & IN_ISDIR) && !name.empty())
                remove_watches(path + "/" + std::string(name));
            if ((record.mask & (IN_CREATE | IN_MOVED_TO)) && depth != 0)
                add_entry(path, name, depth);
        }
        if (!hit.empty()) report_changed();
    }

    // Events were lost: folders may have come meanwhile, and anything may have changed.
    void on_overflow() {
        if (!watching()) return;
        std::vector<std::pair<std::string, uint32_t>> watched;
        for (const auto& [path, dir] : dirs_)
            watched.emplace_back(path, dir.depth);
        for (const auto& [path, depth] : watched)
            if (depth != 0 && dirs_.count(path) != 0) add_subdirs(path, depth);
        report_changed();
    }

  private:
    struct watched_dir {
        int wd;
        uint32_t depth; // levels still watched below this directory
    };

    bool add_watch(const std::string& path, uint32_t depth, bool report) {
        if (dirs_.count(path) != 0) return false;
        TARQ_LOG(watch_log, "watching %1%", path);
        const int wd = watches_.add(path);
        if (wd < 0) {
            TARQ_LOG(watch_log, "error occurred while trying to add watch: 0x%1%",
                     int_to_hex(errno));
            if (report) guarded([&] { callback_->watch_failed(path); });
            return false;
        }
        if (report) guarded([&] { callback_->watch_established(path); });
        dirs_[path] = {wd, depth};
        if (depth != 0 && is_watchable_directory(path)) add_subdirs(path, depth);
        return true;
    }

    // The new entry alone, by its name: a folder that receives many files is
    // not listed again for each of them.
    void add_entry(const std::string& path, std::string_view name, uint32_t depth) {
        if (name.empty()) {
            add_subdirs(path, depth);
            return;
        }
        const std::string child = path + "/" + std::string(name);
        if (is_watchable_directory(child)) add_watch(child, depth - 1, false);
    }

    void add_subdirs(const std::string& path, uint32_t depth) {
        dir_iterator entries(path);
        for (std::string name = entries.next(); !name.empty(); name = entries.next()) {
            const std::string child = path + "/" + name;
            if (is_watchable_directory(child)) add_watch(child, depth - 1, false);
        }
    }

    // The folder and what lies below it; a sibling that merely shares the
    // text prefix ("/a/bc" beside "/a/b") stays.
    void remove_watches(const std::string& folder) {
        for (auto it = dirs_.begin(); it != dirs_.end();) {
            if (is_within(it->first, folder)) {
                watches_.remove(it->second.wd);
                it = dirs_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void report_changed() {
        guarded([&] { callback_->changed(reported_); });
    }

    std::string root_;
    std::string reported_;
    uint32_t depth_;
    std::map<std::string, watched_dir> dirs_;
    refc_obj<fs_notifier_cb> callback_;
    watch_table& watches_;
};

// The watcher thread: waits on the inotify descriptor and on the pipe through
// which the owner hands over requests (8 bytes: a notify_struct address with
// one reference; all zero: quit).
class inotify_fs_thread : public thread {
  public:
    explicit inotify_fs_thread(int32_t timeout_ms)
        : thread(false, "", 0), timeout_ms_(timeout_ms),
          inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), watches_(inotify_.get()) {
        if (!inotify_) throw exception::error_from_errno("inotify_fs_thread", "inotify_init");
        epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
        if (!epoll_) {
            TARQ_LOG(ctor_log, "error occurred %1%", errno);
            throw exception::error_from_errno("inotify_fs_thread", "epoll_create");
        }
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            throw exception::error_from_errno("inotify_fs_thread", "pipe");
        pipe_read_.reset(ends[0]);
        pipe_write_.reset(ends[1]);
        for (const int fd : {inotify_.get(), pipe_read_.get()}) {
            epoll_event registration{};
            registration.events = EPOLLIN;
            registration.data.fd = fd;
            if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &registration) != 0)
                throw exception::error_from_errno("inotify_fs_thread", "epoll_ctl");
        }
        detach();
    }

    // The owner has sent quit; requests that came after it are let go here.
    ~inotify_fs_thread() override {
        join();
        if (::fcntl(pipe_read_.get(), F_SETFL, O_NONBLOCK) != 0) return;
        for (notify_struct* request; read_request(request);)
            if (request) request->drop_ref();
    }

    watch_table& watches() { return watches_; }

    // Hands a request over (null: quit), with the reference the message carries.
    void add(notify_struct* request) {
        TARQ_LOG(add_log, "writing to pipe");
        if (request) request->add_ref();
        if (!write_all(pipe_write_.get(), &request, sizeof request) && request) request->drop_ref();
    }

  protected:
    void run() override {
        std::vector<refc_obj<notify_struct>> requests;
        for (;;) {
            epoll_event events[max_epoll_events];
            const int n = ::epoll_wait(epoll_.get(), events, max_epoll_events, timeout_ms_);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Nothing to wait on any more: end the loop (the owner's quit still joins).
                TARQ_LOG(run_log, "epoll error %1%", errno_text());
                return;
            }
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == pipe_read_.get()) {
                    notify_struct* request = nullptr;
                    if (!read_request(request)) {
                        TARQ_LOG(run_log, "error reading from pipe %1%", errno_text());
                        continue;
                    }
                    if (!request) {
                        TARQ_LOG(run_log, "got quit");
                        return;
                    }
                    requests.emplace_back(request);
                    request->drop_ref(); // the message's reference
                    guarded([&] { request->check(false); });
                } else if (fd == inotify_.get()) {
                    if (!read_events(requests)) break;
                } else {
                    TARQ_LOG(run_log, "unhandled event");
                }
            }
            for (const auto& request : requests)
                guarded([&] { request->check(true); });
        }
    }

  private:
    bool read_request(notify_struct*& request) {
        return read_some(pipe_read_.get(), &request, sizeof request) ==
               static_cast<ssize_t>(sizeof request);
    }

    // False when nothing was there to read, which ends this round of events.
    bool read_events(const std::vector<refc_obj<notify_struct>>& requests) {
        alignas(inotify_event) char buffer[inotify_read_size];
        const ssize_t got = read_some(inotify_.get(), buffer, sizeof buffer);
        if (got == 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return false;
        if (got < 0) {
            TARQ_LOG(run_log, "read error on inotify %1%", errno_text());
            return true;
        }
        const auto size = static_cast<uint64_t>(got);
        uint64_t at = 0;
        while (checked::fits(sizeof(inotify_event), size - at)) {
            inotify_event record;
            std::memcpy(&record, buffer + at, sizeof record);
            uint64_t end = 0;
            if (!checked::add(at + sizeof record, record.len, size, end)) break;
            const char* name = buffer + at + sizeof record;
            const std::string_view name_text(name, ::strnlen(name, record.len));
            const inotify_event& event =
                record; // a reference: clang cannot capture the flexible member's struct
            for (const auto& request : requests)
                guarded([&] {
                    if (event.mask & IN_Q_OVERFLOW)
                        request->on_overflow();
                    else
                        request->on_event(event, name_text);
                });
            at = end;
        }
        return true;
    }

    int32_t timeout_ms_;
    unique_fd inotify_;
    watch_table watches_;
    unique_fd epoll_;
    unique_fd pipe_read_;
    unique_fd pipe_write_;
};

fs_notifier_ex::fs_notifier_ex(const refc_obj<fs_notifier_cb>& callback, int32_t timeout_ms)
    : callback_(callback), thread_(std::make_unique<inotify_fs_thread>(timeout_ms)) {}

fs_notifier_ex::~fs_notifier_ex() {
    thread_->add(nullptr);
    thread_.reset();
}

void fs_notifier_ex::add(const std::string& root, uint32_t depth) {
    thread_->add(new notify_struct(root, depth, callback_, thread_->watches()));
}

} // namespace tarq
