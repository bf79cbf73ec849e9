/*
 * Opens one file for reading under a non-blocking shared lock and appends its bytes to the
 * caller's netbuf. A descriptor of -1 means closed: read() then returns 0, just as at the end of
 * the file.
 */
#include "ft_engine/send/source_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/base/exception.h"
#include "foundation/io/netbuf.h"

namespace ft_impl {

send_file_handle::~send_file_handle() {
    close();
}

bool send_file_handle::open(const std::string& path, std::string& error) {
    close();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct flock lock {};
    // l_start and l_len stay 0, which to fcntl means the whole file, including bytes appended
    // later.
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &lock) != 0) {
        ::close(fd);
        error = "File cannot be locked";
        return false;
    }
    fd_ = fd;
    return true;
}

std::size_t send_file_handle::read(netbuf& out, std::size_t n) {
    if (fd_ < 0 || n == 0) return 0;
    uint8_t* space = out.reserve_back(n);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd_, space + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            const int err = errno;
            out.drop_back(n);
            tarq::raise_errno("read", "send_file_handle", err);
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    // Gives back the unused reservation: with n = 8 and 5 bytes before the end, 3 are dropped.
    out.drop_back(n - got);
    return got;
}

void send_file_handle::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

} // namespace ft_impl
