/*
 * Carries out the daemon's file operations on the real file system, and lets another object stand
 * in for that. The free functions at the end forward to whatever object one atomic pointer names
 * at the moment of the call, so a swap takes effect from the next call on. Content is read and
 * written here through raw descriptors, because the flags of the open matter; the other operations
 * go mostly to the tarq helpers. is_runnable is built from the free functions and so follows a
 * swap too.
 */
#include "daemon/os/os_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "daemon/flags.h"
#include "foundation/base/exception.h"
#include "foundation/fs/file_system.h"
#include "foundation/fs/unique_fd.h"
#include "foundation/process/process.h"

namespace daemon_impl {

namespace {

using daemon_impl::flags::start_only_executables;

constexpr std::size_t read_block = 65536;
constexpr mode_t put_mode = 0644;
constexpr mode_t any_execute = 0111;

tarq::unique_fd open_regular(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. O_NOFOLLOW covers only
    // the last component of the path; links among its directories are still followed. The type is
    // then checked on the descriptor, so what was checked is what gets read, even if the path is
    // replaced meanwhile.
    tarq::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) throw tarq::exception::error_from_errno_path("open", "file_get", path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw tarq::exception::error_from_errno_path("fstat", "file_get", path);
    // fstat succeeded, so errno says nothing here and EINVAL is passed explicitly.
    if (!S_ISREG(st.st_mode))
        throw tarq::exception::error_from_errno_path("fstat", "file_get", path, EINVAL);
    return fd;
}

class os_fs_impl final : public os_fs {
  public:
    bool exists(const std::string& path) override { return tarq::file_exists(path); }
    bool is_file(const std::string& path) override { return tarq::is_file(path); }

    // Reads until a read returns 0 instead of relying on a size from fstat, so a file that grows
    // meanwhile is still held to maximum.
    netbuf file_get(const std::string& path, uint64_t maximum) override {
        tarq::unique_fd fd = open_regular(path);
        netbuf content;
        for (;;) {
            // A whole block is added before the read and its unused tail cut off after it: a read
            // of 100 bytes drops 65536 - 100 = 65436. At the end of the file the whole block goes
            // again.
            uint8_t* room = content.reserve_back(read_block);
            const ssize_t n = tarq::read_some(fd.get(), room, read_block);
            if (n < 0) {
                content.drop_back(read_block);
                throw tarq::exception::error_from_errno_path("read", "file_get", path);
            }
            content.drop_back(read_block - static_cast<std::size_t>(n));
            // Tested after each block, so the buffer exceeds maximum by at most one block before
            // the call fails. Content of exactly maximum bytes is returned.
            if (content.size() > maximum) throw tarq::exception::error_in("file_get");
            if (n == 0) return content;
        }
    }

    void file_put(const std::string& path, const netbuf& content) override {
        tarq::unique_fd fd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, put_mode));
        if (!fd) throw tarq::exception::error_from_errno_path("open", "file_put", path);
        // The umask cuts the mode given to open, and an existing file keeps its old one, so the
        // mode is set again on the descriptor. With umask 077 a new file would otherwise end up as
        // 0600.
        if (::fchmod(fd.get(), put_mode) != 0)
            throw tarq::exception::error_from_errno_path("fchmod", "file_put", path);
        for (netbuf::iterator it(content); it.valid(); it.next()) {
            uint8_t* bytes = nullptr;
            uint32_t length = 0;
            it.get(&bytes, &length);
            if (!tarq::write_all(fd.get(), bytes, length))
                throw tarq::exception::error_from_errno_path("write", "file_put", path);
        }
        // Some file systems report a failed write only at close, so its result counts as well.
        if (fd.close() != 0)
            throw tarq::exception::error_from_errno_path("close", "file_put", path);
    }

    void delete_file(const std::string& path) override { tarq::delete_file(path); }

    std::vector<std::string> glob(const std::string& pattern) override {
        std::vector<std::string> matches;
        tarq::glob(matches, pattern);
        return matches;
    }

    void copy_file(const std::string& source, const std::string& destination) override {
        tarq::copy_file(source, destination);
        if (is_executable(source)) tarq::set_executable(destination);
    }

    void create_directories(const std::string& path) override { tarq::create_directory_tree(path); }
    void create_directory(const std::string& path) override { tarq::create_directory(path); }
    void delete_recursive(const std::string& path) override { tarq::delete_recursive(path); }
    void set_executable(const std::string& path) override { tarq::set_executable(path); }

    // True when at least one of the three execute bits is set, which does not mean that this
    // process may run the file: 0744 & 0111 = 0100 passes, 0644 & 0111 = 0 does not. A failed stat
    // counts as not executable.
    bool is_executable(const std::string& path) override {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && (st.st_mode & any_execute) != 0;
    }

    int system(const std::string& program, const std::vector<std::string>& args,
               int limit_s) override {
        return tarq::system(program, args, limit_s);
    }
};

os_fs_impl built_in;
std::atomic<os_fs*> current{&built_in};

} // namespace

os_fs& os_fs::instance() {
    return *current.load();
}

// Neither pointer is owned: a replacement must outlive its use here, and the returned one can be
// passed back to restore it.
os_fs* os_fs::set_instance(os_fs* fs) {
    return current.exchange(fs ? fs : &built_in);
}

bool exists(const std::string& path) {
    return os_fs::instance().exists(path);
}
bool is_file(const std::string& path) {
    return os_fs::instance().is_file(path);
}
netbuf file_get(const std::string& path, uint64_t maximum) {
    return os_fs::instance().file_get(path, maximum);
}
void file_put(const std::string& path, const netbuf& content) {
    os_fs::instance().file_put(path, content);
}
void delete_file(const std::string& path) {
    os_fs::instance().delete_file(path);
}
std::vector<std::string> glob(const std::string& pattern) {
    return os_fs::instance().glob(pattern);
}
void copy_file(const std::string& source, const std::string& destination) {
    os_fs::instance().copy_file(source, destination);
}
void create_directories(const std::string& path) {
    os_fs::instance().create_directories(path);
}
void set_executable(const std::string& path) {
    os_fs::instance().set_executable(path);
}
bool is_executable(const std::string& path) {
    return os_fs::instance().is_executable(path);
}

bool is_runnable(const std::string& path) {
    // The order matters: is_file throws when stat fails, so exists has to answer first.
    if (path.empty() || !exists(path) || !is_file(path)) return false;
    return !start_only_executables.enabled() || is_executable(path);
}

} // namespace daemon_impl
