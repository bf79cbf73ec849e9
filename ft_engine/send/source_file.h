// send_file_handle: a file being sent, read from its start in chunks, with a
// whole-file read lock while open so that it is not read while this process
// or another writes it under a write lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class netbuf;

namespace ft_impl {

class send_file_handle {
  public:
    send_file_handle() = default;
    ~send_file_handle();
    send_file_handle(const send_file_handle&) = delete;
    send_file_handle& operator=(const send_file_handle&) = delete;

    bool open(const std::string& path, std::string& error);
    // Appends up to n bytes; the count read, 0 at the end. Throws on a read error.
    std::size_t read(netbuf& out, std::size_t n);
    void close();

  private:
    int fd_ = -1;
};

} // namespace ft_impl
