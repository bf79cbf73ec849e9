// tarq::stdio_file: a stdio stream with fixed open modes and a line reader,
// and the whole-file read and write functions built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

class netbuf;

namespace tarq {

class stdio_file {
  public:
    enum open_mode : int {
        mode_read = 0,          // "rb"
        mode_write = 1,         // "wb": create or truncate
        mode_append = 2,        // "ab"
        mode_update = 3,        // "r+b" on an existing file
        mode_update_create = 4, // "r+b", the file created first when missing
    };
    // In flags: report the path to the file-access hook as a log file.
    static constexpr uint32_t log_file_flag = 4;

    stdio_file() = default;
    // Without throw_on_error every failure is silent: test is_open() and the
    // results of the reads. With it, failures throw the stdio form
    // ":<errno> (<text>) function=<op> file=<path>".
    stdio_file(const std::string& path, int mode, bool throw_on_error = true, uint32_t flags = 0);
    ~stdio_file();
    stdio_file(stdio_file&& other) noexcept;
    stdio_file& operator=(stdio_file&& other) noexcept;
    stdio_file(const stdio_file&) = delete;
    stdio_file& operator=(const stdio_file&) = delete;

    std::FILE* handle() const { return handle_; }
    bool is_open() const { return handle_ != nullptr; }
    const std::string& path() const { return path_; }

    void write(const void* data, std::size_t n);
    void write_string(std::string_view s);
    // s and one LF in a single fwrite.
    void write_line(std::string_view s);
    void write_netbuf(const netbuf& buffer);

    // Appends up to 64 KiB; false when closed or nothing was read.
    bool read_string(std::string& out);
    // Reads up to n bytes (0: 64 KiB) straight into space at the buffer's end.
    bool read_netbuf(netbuf& buffer, std::size_t n = 0);
    // The next line without its LF and one CR before it; a last line without
    // LF comes back whole. False at the end.
    bool read_line(std::string& out);

    // Flushes, then cuts the file to length bytes; nothing while closed.
    void truncate(uint64_t length);
    void close();

  private:
    void fail(const char* op);
    void check_read_error();

    std::FILE* handle_ = nullptr;
    bool throw_on_error_ = false;
    std::string line_buffer_;
    std::string path_;
};

// All of these throw the stdio form on failure.
void read_file(std::string& out, const std::string& path);
void read_file_netbuf(netbuf& buffer, const std::string& path, std::size_t block = 0);
void write_file(const std::string& path, std::string_view s);
void write_file_netbuf(const std::string& path, const netbuf& buffer);

} // namespace tarq
