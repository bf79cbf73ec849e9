#include "foundation/fs/lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "foundation/base/mutex.h"
#include "foundation/fs/file_access.h"
#include "foundation/fs/unique_fd.h"
#include "foundation/text/format.h"

namespace tarq {

namespace {

// A path replaced between our open and our lock this many times in a row:
// give up rather than chase it.
constexpr int max_attempts = 8;
// O_NONBLOCK: a FIFO planted at the path must not hang the open.
constexpr int open_flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// Paths held by lock_file objects of this process; under the process lock.
std::set<std::string>& held_paths() {
    static std::set<std::string> paths;
    return paths;
}

flock whole_file() {
    flock l{};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 0; // to the end, however long
    l.l_pid = 0;
    return l;
}

// Whether the regular file open on fd is still the one the path names.
bool names_same_file(int fd, const std::string& path) {
    struct stat open_file {
    }, named{};
    return ::fstat(fd, &open_file) == 0 && S_ISREG(open_file.st_mode) &&
           ::lstat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
           open_file.st_ino == named.st_ino;
}

// A file another user owns is refused: that user could unlink and recreate it
// while we hold it, and a second process would lock the new file.
bool trusted_lock_file(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
           (st.st_uid == ::geteuid() || st.st_uid == 0);
}

// The locked descriptor, or -1 when the file cannot be opened or another
// process holds the lock.
int take_lock(const std::string& path) {
    for (int attempt = 0; attempt < max_attempts; ++attempt) {
        // Without O_TRUNC: the file of another holder is never touched.
        unique_fd fd(::open(path.c_str(), O_RDWR | O_CREAT | open_flags, 0600));
        if (!fd || !trusted_lock_file(fd.get())) return -1;
        flock probe = whole_file();
        flock lock = whole_file();
        if (::fcntl(fd.get(), F_GETLK, &probe) != 0 || ::fcntl(fd.get(), F_SETLK, &lock) != 0)
            return -1;
        // A holder that let go between our open and our lock has unlinked the
        // file we opened; a lock on it excludes nobody.
        if (names_same_file(fd.get(), path)) return fd.release();
    }
    return -1;
}

std::string own_pid() {
    return int_to_string(static_cast<int>(::getpid()));
}

} // namespace

lock_file::lock_file(const std::string& path) : path_(path) {
    report_file_access(path_, file_access::write);
    process_lock_guard guard;
    if (held_paths().count(path_) != 0) return;
    descriptor_ = take_lock(path_);
    if (is_locked()) held_paths().insert(path_);
}

lock_file::~lock_file() {
    if (!is_locked()) return;
    report_file_access(path_, file_access::write);
    process_lock_guard guard;
    // Unlinked while still locked, so that nobody takes a lock on a file that
    // is about to leave the directory.
    if (names_same_file(descriptor_, path_)) ::unlink(path_.c_str());
    ::close(descriptor_);
    held_paths().erase(path_);
}

std::string lock_file::owner_pid() const {
    if (is_locked()) return own_pid();
    report_file_access(path_, file_access::read);
    process_lock_guard guard;
    if (held_paths().count(path_) != 0) return own_pid();
    unique_fd fd(::open(path_.c_str(), O_RDONLY | open_flags));
    if (!fd) return {};
    flock probe = whole_file();
    if (::fcntl(fd.get(), F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return {};
    return int_to_string(static_cast<int>(probe.l_pid));
}

} // namespace tarq
