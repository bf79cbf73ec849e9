/*
 * Creates, locks, writes and closes the part file of a receiving transfer, and checks a folder's
 * free space. The descriptor is the handle's whole state: create sets it, write needs it and close
 * gives it up, while the destructor only closes what is still open and drops any error.
 */
#include "ft_engine/recv/part_file.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/io/netbuf.h"

namespace ft_impl {

namespace {
constexpr mode_t part_file_mode = 0644;
}

recv_file_handle::~recv_file_handle() {
    if (fd_ >= 0) ::close(fd_);
}

bool recv_file_handle::create(const std::string& path, std::string& error) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, part_file_mode);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct flock lock {};
    // The zeroed start and length mean the whole file, including what is appended later. F_SETLK
    // does not wait, so a lock held elsewhere fails at once.
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &lock) != 0) {
        ::close(fd);
        ::unlink(path.c_str());
        error = "File cannot be locked";
        return false;
    }
    // Set only after the lock is held, so a failed create leaves no descriptor behind in the
    // handle.
    fd_ = fd;
    path_ = path;
    written_ = 0;
    return true;
}

bool recv_file_handle::write(const netbuf& data, std::string& error) {
    if (fd_ < 0) {
        error = "file not open";
        return false;
    }
    for (netbuf::iterator it(data); it.valid(); it.next()) {
        uint8_t* bytes = nullptr;
        uint32_t n = 0;
        it.get(&bytes, &n);
        // A write may take only part of the chunk, so the pointer and count move on by what was
        // accepted.
        while (n > 0) {
            const ssize_t w = ::write(fd_, bytes, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                // A return of 0 does not set errno, so a full disk is reported instead of a stale
                // error.
                error = std::strerror(w < 0 ? errno : ENOSPC);
                return false;
            }
            bytes += w;
            n -= static_cast<uint32_t>(w);
            written_ += static_cast<uint64_t>(w);
        }
    }
    return true;
}

bool recv_file_handle::close(std::string& error) {
    if (fd_ < 0) return true;
    const int fd = fd_;
    // Given up before anything can fail, so the destructor cannot close the same number again
    // after it was reused.
    fd_ = -1;
    // fdatasync makes a deferred write error (a full disk on a network file
    // system, a quota) show here rather than after the file was moved into place.
    const bool synced = ::fdatasync(fd) == 0 || errno == EINVAL;
    // Saved because the close below may overwrite errno. The sync error is the one reported when
    // both fail.
    const int sync_errno = errno;
    const bool closed = ::close(fd) == 0;
    if (synced && closed) return true;
    error = std::strerror(synced ? errno : sync_errno);
    return false;
}

bool has_free_space(const std::string& folder, uint64_t bytes) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return false;
    // The product of two 64-bit counts could overflow 64 bits. 1,000 free blocks of 4,096 bytes
    // give 4,096,000, and a request for exactly that fits.
    const unsigned __int128 room = static_cast<unsigned __int128>(info.f_bavail) *
                                   static_cast<unsigned __int128>(info.f_frsize);
    return room >= bytes;
}

} // namespace ft_impl
