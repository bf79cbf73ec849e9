/*
 * Wraps a stdio stream with one error policy: operations that fail go through fail, which throws
 * an exception built from errno or, when throwing is turned off, returns so that the caller
 * carries on. The constructor reports the access before it opens the file, and an object without a
 * stream refuses reads quietly but treats a write as an error. Line reading keeps its own
 * read-ahead in line_buffer_, apart from the block reads. The free functions at the end load or
 * store a whole file with throwing turned on.
 */
#include "foundation/fs/stdio_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "foundation/base/exception.h"
#include "foundation/fs/file_access.h"
#include "foundation/io/netbuf.h"
#include "foundation/log/log.h"

namespace tarq {

namespace {

constexpr std::size_t read_block = 65536;
constexpr std::size_t line_block = 256;

// "e" keeps the stream out of programs that this process starts.
const char* fopen_mode(int mode) {
    switch (mode) {
    case stdio_file::mode_read:
        return "rbe";
    case stdio_file::mode_write:
        return "wbe";
    case stdio_file::mode_append:
        return "abe";
    case stdio_file::mode_update:
    case stdio_file::mode_update_create:
        return "r+be";
    default:
        return nullptr;
    }
}

// The log flag wins over the mode; every other mode than plain reading, update included, counts as
// a write.
file_access access_kind(int mode, uint32_t flags) {
    if (flags & stdio_file::log_file_flag) return file_access::log_file;
    return mode == stdio_file::mode_read ? file_access::read : file_access::write;
}

} // namespace

stdio_file::stdio_file(const std::string& path, int mode, bool throw_on_error, uint32_t flags)
    : throw_on_error_(throw_on_error), path_(path) {
    report_file_access(path_, access_kind(mode, flags));
    const char* how = fopen_mode(mode);
    if (!how) {
        errno = EINVAL;
        fail("invalid_mode");
        return;
    }
    handle_ = std::fopen(path_.c_str(), how);
    // "r+" does not create a missing file and "w+" would empty an existing one, so the file is
    // created separately and the open repeated. Its result alone decides, whatever the creation
    // returned.
    if (!handle_ && mode == mode_update_create) {
        // Losing a creation race to another process is fine: the file exists.
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) ::close(fd);
        handle_ = std::fopen(path_.c_str(), how);
    }
    if (!handle_) fail("fopen");
}

stdio_file::~stdio_file() {
    try {
        close();
    } catch (...) {
        tarq::log_dropped("stdio_file",
                          "a destructor cannot report; callers that must know call close");
    }
}

stdio_file::stdio_file(stdio_file&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), throw_on_error_(other.throw_on_error_),
      line_buffer_(std::move(other.line_buffer_)), path_(std::move(other.path_)) {}

// Being noexcept, this closes the old stream directly instead of through close(), which may throw.
// The source is left without a stream, so its destructor has nothing to close.
stdio_file& stdio_file::operator=(stdio_file&& other) noexcept {
    if (this != &other) {
        if (handle_) std::fclose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        throw_on_error_ = other.throw_on_error_;
        line_buffer_ = std::move(other.line_buffer_);
        path_ = std::move(other.path_);
    }
    return *this;
}

// May return, so each caller must leave its object usable afterwards. errno is copied first,
// because building the exception and its text can change it.
void stdio_file::fail(const char* op) {
    if (!throw_on_error_) return;
    const int err = errno;
    exception e;
    e.stream() << err << " (" << errno_text(err) << ") function=" << op << " file=" << path_;
    throw e;
}

// A failed read must not pass for the end of the file (a folder opens fine
// and only fails to read).
void stdio_file::check_read_error() {
    if (std::ferror(handle_)) {
        std::clearerr(handle_);
        fail("fread");
    }
}

void stdio_file::write(const void* data, std::size_t n) {
    if (!handle_) {
        // No library call has failed here, so errno is set by hand for fail to report.
        errno = EBADF;
        fail("fwrite");
        return;
    }
    if (std::fwrite(data, 1, n, handle_) != n) fail("fwrite");
}

void stdio_file::write_string(std::string_view s) {
    write(s.data(), s.size());
}

void stdio_file::write_line(std::string_view s) {
    // Text and newline are joined first, so that they go out in a single write call.
    std::string line;
    line.reserve(s.size() + 1);
    line.append(s);
    line.push_back('\n');
    write(line.data(), line.size());
}

void stdio_file::write_netbuf(const netbuf& buffer) {
    for (netbuf::iterator it(buffer); it.valid(); it.next()) {
        uint8_t* bytes = nullptr;
        uint32_t length = 0;
        it.get(&bytes, &length);
        write(bytes, length);
    }
}

// Appends to out, one block per call. For a file of 70000 bytes the calls add 65536 and 4464
// bytes, and the third adds none and returns false.
bool stdio_file::read_string(std::string& out) {
    if (!handle_) return false;
    const std::size_t old_size = out.size();
    out.resize(old_size + read_block);
    const std::size_t got = std::fread(out.data() + old_size, 1, read_block, handle_);
    // Cuts off the unfilled part of the block before any error is thrown, so out ends with bytes
    // really read.
    out.resize(old_size + got);
    if (got == 0) check_read_error();
    return got > 0;
}

bool stdio_file::read_netbuf(netbuf& buffer, std::size_t n) {
    if (!handle_) return false;
    if (n == 0) n = read_block;
    uint8_t* space = nullptr;
    uint32_t length = 0;
    buffer.writable_back(n, &space, &length, false);
    const std::size_t got = std::fread(space, 1, length, handle_);
    // Hands back the space that fread did not fill; at the end of the file that is all of it.
    buffer.drop_back(length - got);
    if (got == 0) check_read_error();
    return got > 0;
}

// Replaces out with the next line, without its "\n" or "\r\n". Blocks are read past the line end
// and the surplus waits in line_buffer_, which read_string and read_netbuf do not look at, so
// mixing them with this call loses the order of the bytes.
bool stdio_file::read_line(std::string& out) {
    if (!handle_) return false;
    std::size_t lf;
    while ((lf = line_buffer_.find('\n')) == std::string::npos) {
        char block[line_block];
        const std::size_t got = std::fread(block, 1, sizeof block, handle_);
        if (got == 0) {
            check_read_error();
            // A last line without a newline is still returned, as it stands, and the next call
            // reports the end.
            if (line_buffer_.empty()) return false;
            out = std::move(line_buffer_);
            line_buffer_.clear();
            return true;
        }
        line_buffer_.append(block, got);
    }
    std::size_t end = lf;
    if (end > 0 && line_buffer_[end - 1] == '\r') --end;
    out.assign(line_buffer_, 0, end);
    line_buffer_.erase(0, lf + 1);
    return true;
}

void stdio_file::truncate(uint64_t length) {
    if (!handle_) return;
    // Bytes still in the stdio buffer would land past the cut later.
    if (std::fflush(handle_) != 0) {
        fail("fflush");
        return;
    }
    // A larger value would not survive the cast to off_t.
    if (length > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        errno = EINVAL;
        fail("ftruncate");
        return;
    }
    if (::ftruncate(fileno(handle_), static_cast<off_t>(length)) != 0) fail("ftruncate");
}

void stdio_file::close() {
    if (!handle_) return;
    // The handle is cleared before fclose, which ends the stream even when it fails; otherwise a
    // throw from fail would let the destructor close it again.
    std::FILE* f = std::exchange(handle_, nullptr);
    line_buffer_.clear();
    if (std::fclose(f) != 0) fail("fclose");
}

void read_file(std::string& out, const std::string& path) {
    out.clear();
    stdio_file f(path, stdio_file::mode_read, true);
    // Ends on the first empty read; a read error throws instead, leaving in out what had arrived.
    while (f.read_string(out)) {
    }
}

void read_file_netbuf(netbuf& buffer, const std::string& path, std::size_t block) {
    buffer.clear();
    stdio_file f(path, stdio_file::mode_read, true);
    while (f.read_netbuf(buffer, block)) {
    }
}

void write_file(const std::string& path, std::string_view s) {
    stdio_file f(path, stdio_file::mode_write, true);
    f.write_string(s);
    // Closed explicitly, because buffered bytes may be written only now and the destructor would
    // swallow the failure.
    f.close();
}

void write_file_netbuf(const std::string& path, const netbuf& buffer) {
    stdio_file f(path, stdio_file::mode_write, true);
    f.write_netbuf(buffer);
    f.close();
}

} // namespace tarq
