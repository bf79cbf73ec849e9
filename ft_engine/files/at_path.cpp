#include "ft_engine/files/at_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/base/exception.h"
#include "foundation/fs/file_access.h"
#include "foundation/fs/file_system.h"

namespace ft {

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

dir_ref adopt(int fd) {
    if (fd < 0) return nullptr;
    return std::make_shared<const tarq::unique_fd>(fd);
}

// Descriptors held back from the start, so that a receive folder still goes
// when the process has none left (a peer's transfers can use them all up):
// the walk below needs two at a time.
class descriptor_reserve {
  public:
    descriptor_reserve() { take(); }
    std::mutex lock;
    void release() {
        for (auto& fd : held_)
            fd.reset();
    }
    void take() {
        for (auto& fd : held_)
            if (!fd) fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }

  private:
    tarq::unique_fd held_[2];
};

descriptor_reserve& reserve() {
    static auto* r = new descriptor_reserve;
    return *r;
}
// Taken when the library loads, not first when it is needed.
[[maybe_unused]] const descriptor_reserve& reserve_at_load = reserve();

// The folder steps[0]/.../steps[count - 1] below parent, entered one step at a
// time without following a link; at most two descriptors open at once.
tarq::unique_fd open_steps(int parent, const std::vector<std::string>& steps) {
    tarq::unique_fd at;
    for (const auto& step : steps) {
        tarq::unique_fd next(
            ::openat(at ? at.get() : parent, step.c_str(), folder_flags | O_NOFOLLOW));
        if (!next) return next;
        at = std::move(next);
    }
    return at;
}

// Removes parent/name and everything below it, depth first, holding at most
// two descriptors: each folder is entered again from parent by name rather
// than kept open on the way down.
bool remove_one_at_a_time(int parent, const std::string& name) {
    std::vector<std::string> steps{name};
    bool all_removed = true;
    while (!steps.empty()) {
        tarq::unique_fd folder = open_steps(parent, steps);
        if (!folder) return false;
        DIR* listing = ::fdopendir(folder.get());
        if (!listing) return false;
        folder.release();
        std::string sub;
        while (const dirent* entry = ::readdir(listing)) {
            const char* n = entry->d_name;
            if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
            struct stat st;
            if (::fstatat(::dirfd(listing), n, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode)) {
                sub = n;
                break;
            }
            if (::unlinkat(::dirfd(listing), n, 0) != 0) all_removed = false;
        }
        ::closedir(listing);
        if (!sub.empty()) {
            steps.push_back(std::move(sub));
            continue;
        }
        // No folder left in it: it goes, and its parent is read again. One
        // that cannot go ends the walk rather than being entered again.
        const std::string last = std::move(steps.back());
        steps.pop_back();
        const tarq::unique_fd up = open_steps(parent, steps);
        if (!steps.empty() && !up) return false;
        if (::unlinkat(steps.empty() ? parent : up.get(), last.c_str(), AT_REMOVEDIR) != 0)
            return false;
    }
    return all_removed;
}

} // namespace

dir_ref open_folder(const std::string& path) {
    return adopt(::open(path.c_str(), folder_flags));
}

at_path place_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {open_folder("."), path, path};
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    return {open_folder(folder), path.substr(slash + 1), path};
}

at_path child_of(const dir_ref& folder, const std::string& folder_path, const std::string& name) {
    return {folder, name, folder_path == "/" ? "/" + name : folder_path + "/" + name};
}

at_path at_path::sibling(const std::string& other) const {
    at_path out{dir, other, path};
    out.path.replace(path.size() - name.size(), name.size(), other);
    return out;
}

dir_ref at_path::open_as_folder() const {
    return adopt(::openat(dir_fd(), name.c_str(), folder_flags | O_NOFOLLOW));
}

bool at_path::stat(struct stat& st) const {
    if (!dir) return (errno = ENOENT, false);
    tarq::report_file_access(path, tarq::file_access::query);
    return ::fstatat(dir_fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool at_path::exists() const {
    struct stat st;
    return stat(st);
}

bool at_path::is_real_folder() const {
    struct stat st;
    return stat(st) && S_ISDIR(st.st_mode);
}

bool at_path::unlink() const {
    tarq::report_file_access(path, tarq::file_access::write);
    return ::unlinkat(dir_fd(), name.c_str(), 0) == 0;
}

bool at_path::remove_folder() const {
    tarq::report_file_access(path, tarq::file_access::write);
    return ::unlinkat(dir_fd(), name.c_str(), AT_REMOVEDIR) == 0;
}

bool at_path::make_folder(mode_t mode) const {
    if (!dir) return (errno = ENOENT, false);
    tarq::report_file_access(path, tarq::file_access::write);
    return ::mkdirat(dir_fd(), name.c_str(), mode) == 0;
}

void at_path::move_to(const at_path& to, bool replace) const {
    tarq::report_file_access(path, tarq::file_access::write);
    tarq::report_file_access(to.path, tarq::file_access::write);
    const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
    if (::renameat2(dir_fd(), name.c_str(), to.dir_fd(), to.name.c_str(), flags) == 0) return;
    if (errno == EEXIST) throw tarq::exception::error_in("move_file");
    if (replace || (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP))
        throw tarq::exception::error_from_errno("rename", "move_file");
    // A file system without the flag: a hard link fails on an existing name
    // just the same. Folders cannot be linked and take the plain rename.
    if (!is_real_folder()) {
        if (::linkat(dir_fd(), name.c_str(), to.dir_fd(), to.name.c_str(), 0) != 0) {
            if (errno == EEXIST) throw tarq::exception::error_in("move_file");
            throw tarq::exception::error_from_errno("link", "move_file");
        }
        if (unlink()) return;
        const int err = errno;
        to.unlink();
        throw tarq::exception::error_from_errno("unlink", "move_file", err);
    }
    if (to.exists()) throw tarq::exception::error_in("move_file");
    if (::renameat(dir_fd(), name.c_str(), to.dir_fd(), to.name.c_str()) != 0)
        throw tarq::exception::error_from_errno("rename", "move_file");
}

bool at_path::remove_tree() const {
    if (const dir_ref folder = open_as_folder()) {
        const bool emptied = tarq::delete_entries_at(folder->get(), path);
        if (remove_folder() && emptied) return true;
        // The walk keeps a descriptor per level and runs short where the
        // process has few left; what stays is tried again below.
        if (errno != ENOTEMPTY && errno != EEXIST) return false;
    } else if (errno != EMFILE && errno != ENFILE) {
        return unlink();
    }
    if (!dir) return (errno = ENOENT, false);
    tarq::report_file_access(path, tarq::file_access::write);
    descriptor_reserve& r = reserve();
    std::lock_guard<std::mutex> g(r.lock);
    r.release();
    const bool removed = remove_one_at_a_time(dir_fd(), name);
    const int err = errno;
    r.take();
    errno = err;
    return removed;
}

} // namespace ft
