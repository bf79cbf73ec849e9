#include "ft_engine/files/at_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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
    const dir_ref folder = open_as_folder();
    if (!folder) return unlink();
    const bool emptied = tarq::delete_entries_at(folder->get(), path);
    return remove_folder() && emptied;
}

} // namespace ft
