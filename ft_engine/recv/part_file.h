// recv_file_handle: the part file a receiving transfer writes. It is created
// fresh (O_CREAT | O_EXCL | O_NOFOLLOW: never an existing file, never through
// a symbolic link), holds a whole-file write lock while open, and reports
// every failed write and the close: a file is moved into place only after
// all of it reached the system without error.
#pragma once

#include <cstdint>
#include <string>

class netbuf;

namespace ft_impl {

class recv_file_handle {
  public:
    recv_file_handle() = default;
    ~recv_file_handle(); // closes quietly; a file not closed by close() is not complete
    recv_file_handle(const recv_file_handle&) = delete;
    recv_file_handle& operator=(const recv_file_handle&) = delete;

    // False with the system's error text.
    bool create(const std::string& path, std::string& error);
    // False with the error text when not all bytes were written.
    bool write(const netbuf& data, std::string& error);
    // Flushes to the system and closes; false with the error text.
    bool close(std::string& error);
    bool is_open() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    uint64_t size() const { return written_; }

  private:
    int fd_ = -1;
    std::string path_;
    uint64_t written_ = 0;
};

// True when the folder has room for bytes more (statvfs, space for unprivileged users).
bool has_free_space(const std::string& folder, uint64_t bytes);

} // namespace ft_impl
