/*
 * Wraps Linux file calls so that a half-done operation leaves little behind. Copying and replacing
 * share one path: create_temp_beside makes a file in the target's own folder, the content goes
 * into it, it is closed, and a rename puts it in place; staying in one folder keeps the rename
 * within one file system. Tree deletion works from open folder descriptors and single names, so a
 * path changed meanwhile cannot lead it elsewhere. Errors travel through errno until they become
 * exceptions, which is why several methods save errno before further calls.
 */
#include "foundation/fs/file_system.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/base/exception.h"
#include "foundation/base/feature_defaults.h"
#include "foundation/base/random.h"
#include "foundation/fs/file_access.h"
#include "foundation/fs/glob_iterator.h"
#include "foundation/fs/path.h"
#include "foundation/fs/unique_fd.h"
#include "foundation/log/log.h"

namespace tarq {

namespace {

// The umask still takes bits off: under 077 a new folder gets 0700.
constexpr mode_t folder_mode = 0755;
constexpr std::size_t cwd_buffer_size = 16383;
constexpr std::size_t exe_path_buffer_size = 16384;
constexpr std::size_t copy_buffer_size = 512 * 1024;
constexpr int temp_name_attempts = 16;
constexpr log_ctx tree_log("create_directory_tree");

// Follows links, so st describes the target and a dangling link counts as a failure. errno stays
// as stat left it.
bool stat_path(const std::string& path, struct stat& st) {
    return ::stat(path.c_str(), &st) == 0;
}

// The folder that holds path on this system ('/' only), for a sibling file.
std::string parent_folder(const std::string& path) {
    // "a.txt" gives ".", "/a.txt" gives "/" and "/etc/a.txt" gives "/etc"; the slash at index 0
    // needs its own case, or the root would become the empty string.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool copy_bytes(int from, int to) {
    const std::unique_ptr<char[]> buffer(new char[copy_buffer_size]);
    for (;;) {
        // A read may return less than the buffer holds, so only a count of 0 means the end; just
        // the bytes received are passed on.
        const ssize_t got = read_some(from, buffer.get(), copy_buffer_size);
        if (got == 0) return true;
        if (got < 0 || !write_all(to, buffer.get(), static_cast<std::size_t>(got))) return false;
    }
}

// A new file beside target, created exclusively with `mode` (the umask applies).
unique_fd create_temp_beside(int dir, const std::string& target, mode_t mode,
                             std::string& temp_path) {
    // Room for the suffix within the longest name a folder entry can have.
    const std::string stem =
        parent_folder(target) + "/." + get_file_name(target).substr(0, 200) + ".";
    for (int attempt = 0; attempt < temp_name_attempts; ++attempt) {
        // For target "/etc/app.conf" and process 1234 this gives "/etc/.app.conf.1234-", the
        // random number and ".tmp". The process id keeps processes apart, the random number
        // separates calls within one. The caller needs temp_path for the rename or the clean-up.
        temp_path = stem + std::to_string(::getpid()) + "-" + std::to_string(random()) + ".tmp";
        unique_fd fd(::openat(dir, temp_path.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        // Only a name already taken is worth another try. Other errors, such as a missing folder,
        // would repeat, so the empty descriptor goes back at once with errno intact.
        if (fd || errno != EEXIST) return fd;
    }
    return unique_fd();
}

} // namespace

// Deletes the entries of the open folder `dir` (known as `path` to the hook)
// and the sub-folders below them, never leaving the tree through a link.
bool delete_entries_at(int dir, const std::string& path) {
    // fdopendir takes over its descriptor and closedir closes it, so the listing gets a duplicate
    // and the caller's dir stays open for the calls relative to it. Both share one read position.
    const int listing_fd = ::dup(dir);
    if (listing_fd < 0) return false;
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        ::close(listing_fd);
        return false;
    }
    bool all_deleted = true;
    while (const dirent* entry = ::readdir(listing)) {
        // The name lives in the stream's buffer until the next readdir on it. The recursion below
        // opens a stream of its own, so name is still valid for unlinkat.
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        const std::string entry_path = path + "/" + name;
        report_file_access(entry_path, file_access::query);
        struct stat st;
        // Without following links, a link to a folder is not S_ISDIR and is unlinked itself, its
        // target untouched.
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            all_deleted = false;
            continue;
        }
        int unlink_flags = 0;
        if (S_ISDIR(st.st_mode)) {
            unique_fd sub(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // A sub-folder that cannot be opened is not yet a failure: if it is empty, the
            // unlinkat below can still remove it, and if not, that call fails and records it.
            if (sub && !delete_entries_at(sub.get(), entry_path)) all_deleted = false;
            unlink_flags = AT_REMOVEDIR;
        }
        report_file_access(entry_path, file_access::write);
        if (::unlinkat(dir, name, unlink_flags) != 0) all_deleted = false;
    }
    ::closedir(listing);
    return all_deleted;
}

// Links are followed, so a link to a folder answers true. A missing path throws and does not
// answer false.
bool is_directory(const std::string& path) {
    report_file_access(path, file_access::query);
    struct stat st;
    if (!stat_path(path, st)) throw exception::error_in("is_directory");
    return S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
    report_file_access(path, file_access::query);
    struct stat st;
    if (!stat_path(path, st)) throw exception::error_in("is_file");
    return S_ISREG(st.st_mode);
}

// False covers each way stat can fail: a missing path, a dangling link, or a parent folder that
// may not be searched.
bool file_exists(const std::string& path) {
    report_file_access(path, file_access::query);
    struct stat st;
    return stat_path(path, st);
}

void change_current_dir(const std::string& path) {
    report_file_access(path, file_access::query);
    if (::chdir(path.c_str()) != 0) throw exception::error_in("change_current_dir");
}

std::string get_current_dir() {
    // The size includes the terminating zero, so a path of up to 16382 bytes fits; a longer one
    // makes getcwd fail and throws. The string is then cut at that zero.
    std::string buffer(cwd_buffer_size, '\0');
    if (!::getcwd(buffer.data(), buffer.size())) throw exception::error_in("get_current_dir");
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

void copy_file(const std::string& src, const std::string& dst) {
    report_file_access(src, file_access::read);
    report_file_access(dst, file_access::write);
    // O_NONBLOCK: opening a FIFO must not wait for a writer; only a regular
    // file is copied.
    unique_fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat src_st;
    // Tests the open descriptor and not the path, so the file checked is the very one that is
    // read.
    if (!in || ::fstat(in.get(), &src_st) != 0 || !S_ISREG(src_st.st_mode))
        throw exception::error_in("copy_file");

    struct stat dst_st;
    // A dangling link at dst counts as no target: the copy gets the source's permissions and the
    // rename replaces the link.
    const bool target_exists = stat_path(dst, dst_st);
    // Copying a file onto itself would empty it; a folder, device or pipe in
    // the way is not ours to replace.
    if (target_exists && (!S_ISREG(dst_st.st_mode) ||
                          (dst_st.st_dev == src_st.st_dev && dst_st.st_ino == src_st.st_ino)))
        throw exception::error_in("copy_file");
    // The rename replaces a link itself, so its target's mode and owner say
    // nothing about the new file.
    struct stat link_st;
    // True only for a regular file standing at dst itself. When dst is a link, the copy is treated
    // as a new file.
    const bool replacing =
        target_exists && ::lstat(dst.c_str(), &link_st) == 0 && !S_ISLNK(link_st.st_mode);

    std::string temp_path;
    // As cp, a new file takes the source's permissions without set-user-ID,
    // set-group-ID and sticky bits: a root copy of a user's set-user-ID file
    // must not run as root.
    const mode_t new_mode = src_st.st_mode & 0777;
    // When replacing, the file stays at 0600 while it fills, so others cannot read the content
    // before the final mode is set.
    unique_fd out =
        create_temp_beside(AT_FDCWD, dst, replacing ? S_IRUSR | S_IWUSR : new_mode, temp_path);
    if (!out) throw exception::error_in("copy_file");
    bool ok = copy_bytes(in.get(), out.get());
    if (ok && replacing) {
        // The replacement keeps the old file's owner (where allowed) and mode.
        if (dst_st.st_uid != ::geteuid() || dst_st.st_gid != ::getegid())
            (void)::fchown(out.get(), dst_st.st_uid, dst_st.st_gid);
        // Must follow the fchown, since a change of owner can clear the set-user-ID and
        // set-group-ID bits. fchmod also ignores the umask, so the old mode comes back exactly.
        ok = ::fchmod(out.get(), dst_st.st_mode & 07777) == 0;
    }
    // Some file systems report a failed write only at close, so the result has to be known before
    // the rename makes the copy visible.
    if (out.close() != 0) ok = false;
    if (in.close() != 0) ok = false;
    if (ok) ok = ::rename(temp_path.c_str(), dst.c_str()) == 0;
    if (!ok) {
        ::unlink(temp_path.c_str());
        throw exception::error_in("copy_file");
    }
}

void replace_file(const std::string& path, std::string_view content) {
    // AT_FDCWD makes the name resolve as an ordinary path, so the path serves both as the name and
    // as the text for the hook.
    replace_file_at(AT_FDCWD, path, path, content);
}

void replace_file_at(int dir, const std::string& name, const std::string& path,
                     std::string_view content, flush_to_disk flush) {
    report_file_access(path, file_access::write);
    std::string temp_path;
    // Asks for 0666 less the umask, for example 0644 under 022. The mode of a file already at name
    // is not carried over.
    unique_fd out = create_temp_beside(
        dir, name, S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH, temp_path);
    if (!out) throw exception::error_from_errno("open", "replace_file");
    // The flush has to come before the rename; otherwise a power failure could keep the new name
    // but lose its content.
    bool ok = write_all(out.get(), content.data(), content.size()) &&
              (flush == flush_to_disk::no || ::fsync(out.get()) == 0);
    if (out.close() != 0) ok = false;
    if (ok) ok = ::renameat(dir, temp_path.c_str(), dir, name.c_str()) == 0;
    if (!ok) {
        // The unlinkat may overwrite errno, and the exception must describe the step that failed.
        const int error = errno;
        ::unlinkat(dir, temp_path.c_str(), 0);
        errno = error;
        throw exception::error_from_errno("write", "replace_file");
    }
}

void set_executable(const std::string& path) {
    report_file_access(path, file_access::attributes);
    struct stat st;
    if (!stat_path(path, st)) throw exception::error_in("get_file_mode");
    report_file_access(path, file_access::query);
    const mode_t mode = st.st_mode & 07777;
    // Read bits sit two places above execute bits: 0640 & 0444 is 0440, shifted 0110, giving 0750.
    // Set-user-ID, set-group-ID and sticky bits pass through unchanged.
    if (::chmod(path.c_str(), mode | ((mode & 0444) >> 2)) != 0)
        throw exception::error_in("set_executable");
}

void move_file(const std::string& src, const std::string& dst) {
    report_file_access(src, file_access::write);
    report_file_access(dst, file_access::write);
    // Follows links, so a dangling link at dst passes here and is refused by the rename below with
    // EEXIST.
    if (file_exists(dst)) throw exception::error_in("move_file");
    // The test above is only the quick answer; the rename itself refuses to
    // replace a target that appears meanwhile.
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno == EEXIST) throw exception::error_in("move_file");
    // These three codes mean that the flag or the call is not supported. Others, such as EXDEV for
    // a different file system, are final.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        throw exception::error_from_errno("rename", "move_file");
    // A file system without the flag: a hard link fails on an existing name just
    // the same. Folders cannot be linked and take the plain rename.
    struct stat st;
    // lstat looks at src itself, so a link to a folder is handled as a link and not as a folder.
    if (::lstat(src.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        if (::link(src.c_str(), dst.c_str()) == 0) {
            // For a moment both names lead to the same file. If the old one cannot be removed, the
            // new one is taken away again, so a failed move leaves src as it was.
            if (::unlink(src.c_str()) == 0) return;
            const int err = errno;
            ::unlink(dst.c_str());
            throw exception::error_from_errno("unlink", "move_file", err);
        }
        if (errno == EEXIST) throw exception::error_in("move_file");
    }
    if (::rename(src.c_str(), dst.c_str()) != 0)
        throw exception::error_from_errno("rename", "move_file");
}

void create_directory(const std::string& path) {
    report_file_access(path, file_access::write);
    // Trying first and looking only after a failure means that a folder made by another process in
    // between still counts as success. The stat follows links, so a link to a folder is accepted
    // too.
    if (::mkdir(path.c_str(), folder_mode) == 0) return;
    const int err = errno;
    struct stat st;
    if (err == EEXIST && stat_path(path, st) && S_ISDIR(st.st_mode)) return;
    throw exception::error_from_errno("mkdir", "create_directory", err);
}

void remove_directory(const std::string& path) {
    report_file_access(path, file_access::write);
    if (::rmdir(path.c_str()) != 0)
        throw exception::error_from_errno_path("rmdir", "remove_directory", path);
}

void delete_file(const std::string& path) {
    report_file_access(path, file_access::write);
    if (::unlink(path.c_str()) != 0)
        throw exception::error_from_errno_path("unlink", "delete_file", path);
}

void delete_recursive(const std::string& path) {
    report_file_access(path, file_access::query);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) throw exception::error_in("delete_recursive");
    if (!S_ISDIR(st.st_mode)) {
        delete_file(path);
        return;
    }
    // O_NOFOLLOW: a folder swapped for a link since the lstat is not entered.
    bool all_deleted = true;
    // When the open fails, all_deleted stays true and remove_directory decides: an empty folder
    // without read permission can still go.
    if (unique_fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); dir)
        all_deleted = delete_entries_at(dir.get(), path);
    remove_directory(path);
    if (!all_deleted) throw exception::error_in("delete_recursive");
}

void create_directory_tree(const std::string& path, std::size_t start,
                           std::vector<std::string>* created) {
    // start is the index of a separator, and the search begins just after it. With "/a/b/c" and
    // start 2, the first folder tried is "/a/b", so "/a" must exist already.
    std::size_t from = start == std::string::npos ? 0 : start + 1;
    for (;;) {
        // "/a/b" from the beginning gives the prefixes "", "/a" and "/a/b"; the empty one before
        // the leading slash is skipped below. Without a further slash, substr takes the whole path
        // and the loop ends after it.
        const std::size_t slash = from <= path.size() ? path.find('/', from) : std::string::npos;
        const std::string prefix = path.substr(0, slash);
        report_file_access(prefix, file_access::write);
        if (!prefix.empty()) {
            if (::mkdir(prefix.c_str(), folder_mode) == 0) {
                // Folders that already existed are not listed, so a caller can undo the work by
                // removing the list from back to front.
                if (created) created->push_back(prefix);
            } else if (errno != EEXIST) {
                // Saved before logging, which may change errno.
                const int err = errno;
                TARQ_LOG(tree_log, "Cannot create dir %1%", prefix);
                throw exception::error_from_errno("mkdir", "create_directory_tree", err);
            }
        }
        if (slash == std::string::npos) return;
        from = slash + 1;
    }
}

std::string expand_filename(const std::string& path) {
    report_file_access(path, file_access::query);
    if (std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                         &std::free);
        real)
        return real.get();
    auto joined = [](std::string folder, const std::string& rest) {
        if (folder.empty() || folder.back() != '/') folder += '/';
        return folder + rest;
    };
    if (path.empty() || path[0] != '/') return joined(expand_filename(get_current_dir()), path);
    const std::string folder = get_directory(path);
    // A path that is its own folder, such as the root, cannot get shorter; without this stop the
    // recursion would not end.
    if (folder == path) throw exception::error_in("expand_filename");
    return joined(expand_filename(folder), get_file_name(path));
}

std::string get_exe_path() {
    std::string buffer(exe_path_buffer_size, '\0');
    // readlink writes no terminating zero, so the returned count is the only measure of the
    // length.
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // A full buffer may be a cut path.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size())
        throw exception::error_in("get_exe_path");
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

void chdir_to_exe_dir() {
    change_current_dir(get_directory(get_exe_path()));
}

std::string get_home_dir() {
    // A variable that is set but empty still counts and gives the empty string.
    if (const char* home = std::getenv("HOME")) return home;
    if (const char* tmp = std::getenv("TMPDIR")) return tmp;
    throw exception::error_in("get_home_dir_");
}

std::string get_this_dll_path() {
    // Its address lies inside the object this code is linked into, which is how dladdr finds that
    // object.
    static const char anchor = 0;
    Dl_info info{};
    if (::dladdr(&anchor, &info) == 0 || !info.dli_fname)
        throw exception::error_in("get_this_dll_path");
    std::string path = info.dli_fname;
    if (!dll_full_path_enabled()) return path;
    // In an executable the loader names the main program as it was started.
    for (std::size_t at; (at = path.find("/./")) != std::string::npos;)
        path.replace(at, 3, "/");
    const std::string exe = get_exe_path();
    // A program started as "./app" is reported under that relative name, which stops being right
    // once the current folder changes; the path of the running executable replaces it.
    if (path == "./" + get_file_name(exe)) return exe;
    return path;
}

void glob(std::vector<std::string>& out, const std::string& pattern) {
    glob_iterator matches(pattern);
    // Each match is moved out of its optional, and the first empty one ends the loop.
    while (auto match = matches.next())
        out.push_back(std::move(*match));
}

namespace {

bool stat_query(const std::string& path, struct stat& st) {
    report_file_access(path, file_access::query);
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

int64_t file_mtime(const std::string& path) {
    struct stat st;
    if (!stat_query(path, st)) raise_error_in("file_mtime");
    return static_cast<int64_t>(st.st_mtime);
}

uint64_t filesize(const std::string& path) {
    uint64_t size = 0;
    // Uses the two-argument form below, so both report to the hook once and follow links alike.
    if (!filesize(path, size)) raise_error_in("filesize");
    return size;
}

bool filesize(const std::string& path, uint64_t& out) {
    struct stat st;
    // On failure out keeps the value the caller gave it.
    if (!stat_query(path, st)) return false;
    out = static_cast<uint64_t>(st.st_size);
    return true;
}

std::set<std::string> fs_roots() {
    return {"/"};
}

} // namespace tarq
