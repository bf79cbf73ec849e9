#include "foundation/fs/config_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "foundation/base/exception.h"
#include "foundation/base/feature_defaults.h"
#include "foundation/base/mutex.h"
#include "foundation/fs/config_store_internal.h"
#include "foundation/fs/file_access.h"
#include "foundation/fs/file_system.h"
#include "foundation/fs/unique_fd.h"
#include "foundation/log/log.h"
#include "foundation/text/url_codec.h"

namespace tarq {

namespace {

constexpr const char* system_config_dir = "/etc/Zarnora/";
constexpr const char* store_folder_name = ".Zarnora/";
constexpr const char* override_prefix = "ex_";
constexpr mode_t folder_mode = 0755;
constexpr mode_t user_file_mode = 0600;
constexpr mode_t system_file_mode = 0666; // less the umask, as any created file
constexpr std::size_t passwd_buffer_size = 2048;
constexpr std::size_t passwd_buffer_limit = 65536;
constexpr std::size_t read_block = 65536;

constexpr log_ctx home_log("get_home_dir");
constexpr log_ctx owner_log("get_owner");
constexpr log_ctx dir_log("get_config_dir_ex");
constexpr log_ctx set_log("set_config_string_ex");

struct store_state {
    rec_mutex lock; // config_override_lock
    std::map<std::string, std::string> overrides;
    std::string system_dir_override;
};

store_state& state() {
    static store_state s;
    return s;
}

void drop_trailing_slash(std::string& folder) {
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
}

std::string with_store_folder(std::string base) {
    if (base.empty() || base.back() != '/') base += '/';
    return base + store_folder_name;
}

const std::optional<std::string>& cached_account_home() {
    static const std::optional<std::string> home = config_internal::account_home_lookup();
    return home;
}

// The user folder and whether it came from HOME or "/tmp" rather than from the
// checked account entry.
std::pair<std::string, bool> user_dir_choice(bool use_account_home) {
    if (use_account_home)
        if (const auto& home = cached_account_home()) return {with_store_folder(*home), false};
    const char* env_home = std::getenv("HOME");
    return {with_store_folder(env_home ? env_home : "/tmp"), true};
}

bool owned_by_us_or_root(const struct stat& st) {
    return st.st_uid == ::geteuid() || st.st_uid == 0;
}

// A store folder found through HOME or "/tmp" is used only when nobody else
// can have put it there: a real folder of ours (or not there yet) in a parent
// that is ours or root's.
bool fallback_folder_trusted(const std::string& store) {
    std::string folder = store;
    drop_trailing_slash(folder);
    struct stat st;
    if (::lstat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    } else if (errno != ENOENT) {
        return false;
    }
    const auto slash = folder.rfind('/');
    const std::string parent = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : folder.substr(0, slash);
    return ::stat(parent.c_str(), &st) == 0 && owned_by_us_or_root(st);
}

// The store folder of a scope, or nothing when it must not be used.
std::optional<std::string> usable_store_dir(uint32_t scope, bool& fallback) {
    fallback = false;
    if (scope != config_scope_user) return get_config_dir_ex(scope);
    auto [dir, from_fallback] = user_dir_choice(fix_config_dir_enabled());
    fallback = from_fallback;
    if (from_fallback && !fallback_folder_trusted(dir)) return std::nullopt;
    return dir;
}

std::string join_parts(const std::string& dir, const std::vector<std::string>& parts,
                       std::size_t count) {
    std::string path = dir;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) path += '/';
        path += parts[i];
    }
    return path;
}

// The store folder itself; one found through HOME or "/tmp" only when it is
// ours and not a link.
unique_fd open_root_folder(const std::string& folder, bool fallback) {
    unique_fd fd(
        ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (fallback ? O_NOFOLLOW : 0)));
    struct stat st;
    if (fd && fallback && (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid())) fd.reset();
    return fd;
}

// Opens (creating when missing) the store folder itself. A regular file in its
// place makes room for it.
unique_fd open_store_root(const std::string& dir, bool fallback) {
    std::string folder = dir;
    drop_trailing_slash(folder);
    struct stat st;
    if (!fallback && ::lstat(folder.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        try {
            delete_file(folder);
        } catch (const exception&) {
            // The file stays in the way: the open below fails with its reason.
        }
    }
    try {
        create_directory(folder);
    } catch (const exception&) {
        // Most often it exists already; if it cannot be made, the open below says why.
    }
    unique_fd fd = open_root_folder(folder, fallback);
    if (!fd) throw exception::error_from_errno_path("open", "set_config_string_ex", folder);
    return fd;
}

unique_fd open_subfolder(int parent, const std::string& name) {
    return unique_fd(
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The folder of the key's first `count` parts, entered from the store folder
// as writes make it: invalid when one is missing or a link.
unique_fd open_key_folder(const std::string& dir, bool fallback,
                          const std::vector<std::string>& parts, std::size_t count) {
    std::string root = dir;
    drop_trailing_slash(root);
    unique_fd folder = open_root_folder(root, fallback);
    for (std::size_t i = 0; folder && i < count; ++i)
        folder = open_subfolder(folder.get(), parts[i]);
    return folder;
}

// The content of the regular file `name` in `folder`. A link, a FIFO or a
// device planted in the store is no value: it could show a file from outside
// the store or block the reader forever.
std::optional<std::string> read_value_at(int folder, const std::string& name,
                                         const std::string& path) {
    report_file_access(path, file_access::read);
    unique_fd fd(
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string value;
    for (;;) {
        const std::size_t had = value.size();
        value.resize(had + read_block);
        const ssize_t got = read_some(fd.get(), value.data() + had, read_block);
        if (got < 0) return std::nullopt;
        value.resize(had + static_cast<std::size_t>(got));
        if (got == 0) return value;
    }
}

// A listing of the open folder that leaves the descriptor to its owner.
class folder_listing {
  public:
    explicit folder_listing(int folder) {
        const int fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0 && !(dir_ = ::fdopendir(fd))) ::close(fd);
    }
    ~folder_listing() {
        if (dir_) ::closedir(dir_);
    }
    folder_listing(const folder_listing&) = delete;
    folder_listing& operator=(const folder_listing&) = delete;

    // The next name other than "." and "..", or empty at the end.
    std::string next() {
        while (dir_)
            if (const dirent* entry = ::readdir(dir_)) {
                const std::string_view name = entry->d_name;
                if (name != "." && name != "..") return std::string(name);
            } else {
                break;
            }
        return {};
    }

  private:
    DIR* dir_ = nullptr;
};

// Enters (creating when missing) folder `name` below `parent`, never through
// a link; a regular file in its place is deleted first.
unique_fd enter_folder(int parent, const std::string& name, const std::string& path) {
    struct stat st;
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        report_file_access(path, file_access::write);
        ::unlinkat(parent, name.c_str(), 0);
    }
    report_file_access(path, file_access::write);
    ::mkdirat(parent, name.c_str(), folder_mode);
    unique_fd fd = open_subfolder(parent, name);
    if (!fd) throw exception::error_from_errno_path("openat", "set_config_string_ex", path);
    return fd;
}

void write_value(uint32_t scope, const std::string& dir, bool fallback,
                 const std::vector<std::string>& parts, const std::string& value) {
    unique_fd folder = open_store_root(dir, fallback);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        folder = enter_folder(folder.get(), parts[i], join_parts(dir, parts, i + 1));
    const std::string& name = parts.back();
    const std::string path = join_parts(dir, parts, parts.size());
    report_file_access(path, file_access::write);
    ::unlinkat(folder.get(), name.c_str(), 0);
    if (value.empty()) return;
    report_file_access(path, file_access::write);
    const bool user = scope == config_scope_user;
    // Created with its final mode and never through a link: no moment in which
    // another user could open the file, nothing written outside the store.
    unique_fd file(::openat(folder.get(), name.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                            user ? user_file_mode : system_file_mode));
    if (!file) throw exception::error_from_errno_path("open", "set_config_string_ex", path);
    if (!write_all(file.get(), value.data(), value.size()))
        throw exception::error_from_errno_path("write", "set_config_string_ex", path);
    if (user && ::fchmod(file.get(), user_file_mode) != 0)
        TARQ_LOG(set_log, "failed to chmod on sessions lock: %1%", errno_text());
    if (file.close() != 0)
        throw exception::error_from_errno_path("close", "set_config_string_ex", path);
}

} // namespace

namespace config_internal {

std::optional<std::string> account_home_lookup() {
    const uid_t uid = ::geteuid();
    std::vector<char> buffer(passwd_buffer_size);
    passwd entry{};
    passwd* found = nullptr;
    int err;
    // Long entries (many groups, long folders) need more than the first guess.
    while ((err = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < passwd_buffer_limit)
        buffer.resize(buffer.size() * 2);
    if (!found || !entry.pw_dir) {
        TARQ_LOG(home_log, "getpwuid failed: %1% uid: %2%", err, static_cast<unsigned>(uid));
        TARQ_LOG(dir_log, "none");
        return std::nullopt;
    }
    std::string folder = entry.pw_dir;
    drop_trailing_slash(folder);
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) {
        TARQ_LOG(owner_log, "stat failed: %1% path: %2%", errno, folder);
        TARQ_LOG(dir_log, "none");
        return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) {
        TARQ_LOG(owner_log, "not dir path: %1%", folder);
        TARQ_LOG(dir_log, "none");
        return std::nullopt;
    }
    if (st.st_uid != uid) {
        TARQ_LOG(dir_log, "none");
        return std::nullopt;
    }
    TARQ_LOG(dir_log, "have: %1%", folder);
    if (const char* env = std::getenv("HOME")) {
        std::string home = env;
        drop_trailing_slash(home);
        if (home != folder)
            TARQ_LOG(dir_log, "home env change: %1% vs %2%", std::string(env), folder);
    }
    return folder;
}

std::string user_config_dir(bool use_account_home) {
    return user_dir_choice(use_account_home).first;
}

} // namespace config_internal

std::string get_config_dir_ex(uint32_t scope) {
    if (scope == config_scope_system) {
        lock_guard guard(state().lock);
        const std::string& over = state().system_dir_override;
        return over.empty() ? system_config_dir : over;
    }
    if (scope == config_scope_user)
        return config_internal::user_config_dir(fix_config_dir_enabled());
    return {};
}

void set_system_config_dir_for_test(const std::string& folder) {
    lock_guard guard(state().lock);
    state().system_dir_override = folder;
}

std::vector<std::string> config_key_parts(std::string_view key) {
    std::vector<std::string> parts;
    std::string piece;
    // Splitting at either separator and dropping empty pieces folds every run
    // of separators, as rewriting "\" to "/" and "//" to "/" would.
    for (char c : key) {
        if (c == '\\' || c == '/') {
            if (!piece.empty()) parts.push_back(url_encode(piece, 0, true));
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) parts.push_back(url_encode(piece, 0, true));
    if (parts.empty()) parts.emplace_back("_");
    return parts;
}

std::string config_file_path(uint32_t scope, std::string_view key) {
    const std::vector<std::string> parts = config_key_parts(key);
    return join_parts(get_config_dir_ex(scope), parts, parts.size());
}

std::string get_config_string_ex(uint32_t scope, const std::string& key, bool* from_memory) {
    try {
        const std::string path = config_file_path(scope, key);
        {
            lock_guard guard(state().lock);
            if (auto it = state().overrides.find(override_prefix + path);
                it != state().overrides.end()) {
                if (from_memory) *from_memory = true;
                return it->second;
            }
        }
        if (from_memory) *from_memory = false;
        bool fallback;
        const std::optional<std::string> dir = usable_store_dir(scope, fallback);
        if (!dir) return {};
        const std::vector<std::string> parts = config_key_parts(key);
        const unique_fd folder = open_key_folder(*dir, fallback, parts, parts.size() - 1);
        if (!folder) return {};
        return read_value_at(folder.get(), parts.back(), path).value_or(std::string());
    } catch (...) {
        return {};
    }
}

void set_config_string_ex(uint32_t scope, const std::string& key, const std::string& value,
                          bool memory_only) {
    std::string path;
    try {
        path = config_file_path(scope, key);
        {
            lock_guard guard(state().lock);
            state().overrides.erase(override_prefix + path);
            if (memory_only) {
                if (!value.empty()) state().overrides[override_prefix + path] = value;
                return;
            }
        }
        bool fallback;
        const std::optional<std::string> dir = usable_store_dir(scope, fallback);
        if (!dir) return;
        write_value(scope, *dir, fallback, config_key_parts(key), value);
    } catch (...) {
        if (scope == config_scope_system && !value.empty() && !path.empty()) try {
                lock_guard guard(state().lock);
                state().overrides[override_prefix + path] = value;
            } catch (...) {
                tarq::log_dropped("config_store",
                                  "the override only stands in for a refused system write");
            }
    }
}

void list_config_ex(uint32_t scope, const std::string& key,
                    std::map<std::string, std::string>& values) {
    try {
        bool fallback;
        const std::optional<std::string> dir = usable_store_dir(scope, fallback);
        if (!dir) return;
        const std::vector<std::string> parts = config_key_parts(key);
        const std::string folder_path = join_parts(*dir, parts, parts.size());
        report_file_access(folder_path, file_access::query);
        const unique_fd folder = open_key_folder(*dir, fallback, parts, parts.size());
        if (!folder) return;
        folder_listing listing(folder.get());
        for (std::string name = listing.next(); !name.empty(); name = listing.next()) {
            struct stat st;
            if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
            if (S_ISDIR(st.st_mode)) continue;
            if (auto content = read_value_at(folder.get(), name, folder_path + "/" + name))
                values[url_decode(name, true)] = std::move(*content);
        }
    } catch (...) {
        tarq::log_dropped("config_store", "the values read before the failure are the answer");
    }
}

} // namespace tarq
