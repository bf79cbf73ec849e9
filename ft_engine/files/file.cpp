#include "ft_engine/files/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/base/exception.h"
#include "foundation/fs/file_system.h"
#include "foundation/fs/unique_fd.h"
#include "foundation/io/netbuf.h"
#include "foundation/log/log.h"
#include "foundation/text/format.h"
#include "ft_engine/engine_flags.h"
#include "ft_engine/files/at_path.h"

namespace ft {

namespace {

constexpr std::size_t default_read = 65536;
constexpr int missing_folder = -1;            // at_path::dir_fd() of a place without folder
constexpr mode_t new_file_permissions = 0666; // less the umask, as fopen does

const tarq::log_ctx file_log("ft::file");

bool locking() {
    return ft_impl::flags::lock_opened_files.enabled();
}

// The stdio_file form of a failed call, so that texts read alike.
[[noreturn]] void raise_errno(const char* op, const std::string& path, int err) {
    throw tarq::exception(
        tarq::format(":%1% (%2%) function=%3% file=%4%", err, tarq::errno_text(err), op, path));
}

// Never the target of a symbolic link, never a FIFO's blocking open; emptied
// later, once the lock is held. Writing handles can read too (descriptor()).
int open_flags(uint32_t mode, bool truncate_at_open) {
    const int common = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    switch (mode) {
    case file_read:
        return O_RDONLY | common;
    case file_append:
        return O_RDWR | O_CREAT | O_APPEND | common;
    case file_create_new:
        // Only ever a regular file this call made, so no FIFO to guard against.
        return O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    default:
        return O_RDWR | O_CREAT | (truncate_at_open ? O_TRUNC : 0) | common;
    }
}

} // namespace

// --- registry

file_registry& file_registry::instance() {
    static file_registry* registry = new file_registry; // lives to the end of the process
    return *registry;
}

bool file_registry::acquire(uint32_t mode, const std::string& path) {
    if (!locking()) return true;
    tarq::lock_guard hold(mutex_);
    if (writers_.count(path)) return false;
    if (is_writing(mode)) {
        if (readers_.count(path)) return false;
        writers_.insert(path);
    } else {
        ++readers_[path];
    }
    return true;
}

void file_registry::release(uint32_t mode, const std::string& path) {
    if (!locking() || path.empty()) return;
    tarq::lock_guard hold(mutex_);
    if (is_writing(mode)) {
        writers_.erase(path);
        return;
    }
    auto it = readers_.find(path);
    if (it != readers_.end() && --it->second == 0) readers_.erase(it);
}

uint32_t file_registry::read_count(const std::string& path) {
    tarq::lock_guard hold(mutex_);
    auto it = readers_.find(path);
    return it == readers_.end() ? 0 : it->second;
}

bool file_registry::held_for_writing(const std::string& path) {
    tarq::lock_guard hold(mutex_);
    return writers_.count(path) != 0;
}

// --- file

struct file::record {
    tarq::unique_fd fd;
    std::string path; // emptied once released
    uint32_t mode = file_read;
};

file::file() = default;
file::~file() {
    close();
}
file::file(file&&) noexcept = default;
file& file::operator=(file&& other) noexcept {
    if (this != &other) {
        close();
        record_ = std::move(other.record_);
    }
    return *this;
}

int file::descriptor() const {
    return record_ && record_->fd ? record_->fd.get() : -1;
}

bool file::has_stream() const {
    return record_ && record_->fd;
}

const std::string& file::path() const {
    static const std::string none;
    return record_ ? record_->path : none;
}

bool file::open(const std::string& path, uint32_t mode, std::string* error) {
    return open_in(AT_FDCWD, path.c_str(), path, mode, error);
}

bool file::open(const at_path& where, uint32_t mode, std::string* error) {
    return open_in(where.dir_fd(), where.name.c_str(), where.path, mode, error);
}

bool file::open_in(int dir, const char* name, const std::string& path, uint32_t mode,
                   std::string* error) {
    close();
    if (error) error->clear();
    if (mode > file_create_new) mode = file_write;
    const bool lock = locking();
    if (!file_registry::instance().acquire(mode, path)) {
        if (error) *error = file_is_locked_text;
        return false;
    }
    record_ = std::make_unique<record>();
    record_->path = path;
    record_->mode = mode;
    // An exclusive create exists to fail loudly.
    const bool raising = ft_impl::flags::raising_file_open.enabled() || mode == file_create_new;
    try {
        // No folder: one on the way to the place is missing.
        const int flags = open_flags(mode, !lock);
        record_->fd.reset(dir == missing_folder ? (errno = ENOENT, -1)
                                                : ::openat(dir, name, flags, new_file_permissions));
        if (!record_->fd) {
            if (raising) raise_errno("open", path, errno);
        } else {
            // O_EXCL never opens what was there: a created file is regular and
            // was opened blocking, so the checks are left to the other modes.
            if (mode != file_create_new) {
                struct stat st;
                if (::fstat(record_->fd.get(), &st) != 0) raise_errno("fstat", path, errno);
                if (!S_ISREG(st.st_mode)) raise_errno("open", path, EINVAL);
                // The status flags are the ones opened with (F_SETFL ignores the rest).
                ::fcntl(record_->fd.get(), F_SETFL, flags & ~O_NONBLOCK);
            }
            if (lock) {
                struct flock whole {};
                whole.l_type = is_writing(mode) ? F_WRLCK : F_RDLCK;
                whole.l_whence = SEEK_SET;
                whole.l_start = 0;
                whole.l_len = 0;
                // A process-wide record lock: other processes see it (and
                // lslocks names the holder); within this process the registry
                // keeps a second descriptor of the same path from closing it away.
                if (::fcntl(record_->fd.get(), F_SETLK, &whole) != 0)
                    throw tarq::exception(file_cannot_be_locked_text);
                // Only the holder of the lock may discard the earlier content.
                if (mode == file_write && ::ftruncate(record_->fd.get(), 0) != 0)
                    raise_errno("ftruncate", path, errno);
            }
        }
    } catch (const tarq::exception& e) {
        if (error) *error = e.what();
        TARQ_LOG(file_log, "failed to open %1%: %2%", path, std::string(e.what()));
        close();
        return false;
    }
    return true;
}

void file::close() {
    if (!record_) return;
    try {
        file_registry::instance().release(record_->mode, record_->path);
    } catch (...) {
        tarq::log_dropped("ft::file", "the descriptor closes whether or not its lock entry goes");
    }
    record_->path.clear();
    record_->fd.reset();
    record_.reset();
}

bool file::finish(std::string* error) {
    if (error) error->clear();
    if (!record_) return true;
    const bool had_stream = has_stream();
    const int rc = record_->fd.close();
    const int err = errno;
    close();
    if (had_stream && rc == 0) return true;
    if (error) *error = had_stream ? tarq::errno_text(err) : "file not open";
    return false;
}

uint64_t file::size() const {
    struct stat st;
    if (!has_stream() || ::fstat(record_->fd.get(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

std::size_t file::read(netbuf& out, std::size_t n) {
    if (!has_stream()) return 0;
    if (n == 0) n = default_read;
    uint8_t* space = out.reserve_back(n);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = tarq::read_some(record_->fd.get(), space + got, n - got);
        if (r < 0) {
            const int err = errno;
            out.drop_back(n);
            raise_errno("read", record_->path, err);
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.drop_back(n - got);
    return got;
}

void file::write(const netbuf& data) {
    if (!has_stream()) throw tarq::exception("file not open");
    for (netbuf::iterator it(data); it.valid(); it.next()) {
        uint8_t* chunk = nullptr;
        uint32_t length = 0;
        it.get(&chunk, &length);
        if (!tarq::write_all(record_->fd.get(), chunk, length))
            raise_errno("write", record_->path, errno);
    }
}

void file::seek(uint64_t offset) {
    if (!has_stream()) throw tarq::exception("file not open");
    if (::lseek(record_->fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        raise_errno("lseek", record_->path, errno);
}

uint64_t file::position() const {
    if (!has_stream()) return 0;
    const off_t at = ::lseek(record_->fd.get(), 0, SEEK_CUR);
    return at < 0 ? 0 : static_cast<uint64_t>(at);
}

void file::remove_if_unlocked(const std::string& path) {
    if (!locking()) {
        tarq::delete_file(path);
        return;
    }
    // Held for writing but appended to, not emptied: another link to the same
    // file keeps its content.
    file holder;
    if (!holder.open(path, file_append)) throw tarq::exception("file locked");
    tarq::delete_file(path);
    holder.close();
}

void file::remove_if_unlocked(const at_path& where) {
    file holder;
    if (locking() && !holder.open(where, file_append)) throw tarq::exception("file locked");
    if (!where.unlink())
        throw tarq::exception::error_from_errno_path("unlink", "delete_file", where.path);
}

} // namespace ft
