/*
 * Brings path texts into one form, tests their shape and where they lead, splits them and finds
 * names still free in a folder. The shape checks look at the text alone and split at "/" only, so
 * backslashes meant as separators have to be converted before they run; check_inside also asks the
 * file system. One flag, read anew on each call, decides whether a backslash separates names:
 * process_path, dir_name and file_name branch on it, and unique_name and MoveFileChanged follow it
 * through file_name. Nothing is remembered between calls.
 */
#include "ft_engine/files/path_ops.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <memory>

#include "foundation/abi/plugin.h"
#include "foundation/base/exception.h"
#include "foundation/fs/file_system.h"
#include "foundation/fs/path.h"
#include "foundation/log/log.h"
#include "ft_engine/engine_flags.h"
#include "ft_engine/engine_random.h"

namespace {

const tarq::log_ctx process_path_log("process_path");
const tarq::log_ctx misc_log("ft_misc");
const tarq::log_ctx free_space_log("check_free_space");

constexpr const char* session_status_key = "win_session_status";
constexpr std::string_view name_alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::size_t random_name_length = 8;

bool slashes_in_names() {
    return ft_impl::flags::names_with_slashes.enabled();
}

// The search resumes behind the inserted text, so a replacement is never scanned again. from must
// not be empty: an empty text is found at every position and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// The component is something a received name may not be.
bool bad_component(std::string_view c) {
    return c.empty() || c == "." || c == "..";
}

} // namespace

// With the flag off, "C:\in\\a\" becomes "C:/in//a/", then "/in//a/", "/in/a/" and finally
// "/in/a".
bool process_path(std::string& path) {
    const std::string before = path;
    // Read once, so that the conversion and the log decision below agree within one call.
    const bool slashes = slashes_in_names();
    if (!slashes) replace_all(path, "\\", "/");
    // Only a first colon at index 1 counts as a drive, so "ab:c" stays whole. A bare "C:" becomes
    // "/" rather than an empty path.
    if (path.find(':') == 1) {
        path.erase(0, 2);
        if (path.empty()) path = "/";
    }
    if (path.find("//") != std::string::npos) {
        TARQ_LOG(process_path_log, "double path separators fixed: %1%", path);
        // Folded repeatedly: "///" takes two rounds.
        for (std::size_t at; (at = path.find("//")) != std::string::npos;)
            path.replace(at, 2, "/");
    }
    // Folding has left at most one trailing slash, so one removal is enough; the size test keeps
    // "/" itself.
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    const bool changed = path != before;
    if (slashes && changed)
        TARQ_LOG(process_path_log, "prossible bug: \"%1%\" -> \"%2%\"", before, path);
    return changed;
}

bool read_free_space(const std::string& folder, int folder_fd, uint64_t& available,
                     uint64_t& block) {
    struct statvfs fs;
    const int asked = folder_fd >= 0 ? ::fstatvfs(folder_fd, &fs) : ::statvfs(folder.c_str(), &fs);
    if (asked != 0) return false;
    // f_bavail counts units of f_frsize bytes: 1000 units of 4096 give 4,096,000. The cast makes
    // the product 64 bits wide.
    available = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    // Never 0, so a caller can divide by it.
    block = fs.f_frsize > 0 ? fs.f_frsize : 1;
    return true;
}

bool check_free_space(const std::string& folder, uint64_t bytes, int folder_fd) {
    uint64_t available = 0, block = 0;
    if (!read_free_space(folder, folder_fd, available, block)) return true;
    if (available >= bytes) return true;
    TARQ_LOG(free_space_log, "not enough space in %1%: %2% needed, %3% free", folder, bytes,
             available);
    return false;
}

bool MoveFileChanged(const std::string& path, const std::string& folder, int64_t n,
                     std::string& new_name) {
    ft_misc::unique_name(path, folder, n, new_name);
    const std::string target = folder + "/" + new_name;
    try {
        tarq::move_file(path, target);
    } catch (const tarq::exception& e) {
        TARQ_LOG(misc_log, "Error MoveFileChanged: %1% - %2% (%3%)", path, target,
                 std::string(e.what()));
        return false;
    }
    return true;
}

namespace ft_misc {

namespace {

// Existence without following a link: a dangling link is taken, too.
bool entry_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Both paths must already be resolved. The added slash keeps "/data/inbox2" out of "/data/inbox";
// the root "/" already ends in one, and "//" would match nothing.
bool is_within(const std::string& real, const std::string& root) {
    if (real == root) return true;
    const std::string prefix = root == "/" ? root : root + "/";
    return real.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

bool real_path(const std::string& path, std::string& out) {
    // Given a null buffer, realpath allocates the result with malloc, so free has to release it.
    // out is left alone on failure.
    std::unique_ptr<char, decltype(&std::free)> r(::realpath(path.c_str(), nullptr), &std::free);
    if (!r) return false;
    out = r.get();
    return true;
}

// path may have lost its trailing slash even when the answer is false.
bool is_clean_absolute_path(std::string& path) {
    // The system would act on the text before a NUL byte, not on the path given.
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    if (path.back() == '/') path.erase(path.rfind('/'));
    if (path.empty()) return true; // it was "/"
    if (path.front() != '/') return false;
    for (std::size_t at = 1;;) {
        // At the last component end is npos, and substr clamps the huge length to the rest of the
        // text.
        const std::size_t end = path.find('/', at);
        if (bad_component(std::string_view(path).substr(at, end - at))) return false;
        if (end == std::string::npos) return true;
        at = end + 1;
    }
}

std::string dir_name(const std::string& path) {
    if (!slashes_in_names()) return tarq::get_directory(path);
    const std::size_t last = path.rfind('/');
    if (last == std::string::npos) return ".";
    if (last == 0) return "/";
    return path.substr(0, last);
}

std::string file_name(const std::string& path) {
    if (!slashes_in_names()) return tarq::get_file_name(path);
    const std::size_t last = path.rfind('/');
    return last == std::string::npos ? path : path.substr(last + 1);
}

// "a.tar.gz" with 1 gives "a.tar(1).gz", "README" gives "README(1)", and ".profile" gives
// "(1).profile".
std::string numbered_name(const std::string& name, int64_t n) {
    if (n == 0) return name;
    const std::size_t dot = name.rfind('.');
    const std::size_t insert_at = dot == std::string::npos ? name.size() : dot;
    return name.substr(0, insert_at) + "(" + std::to_string(n) + ")" + name.substr(insert_at);
}

// Starting at 0 tries the plain name first; starting at 1 always yields a numbered one.
bool unique_name(const std::string& path, const std::string& folder, int64_t n, std::string& name) {
    const std::string base = file_name(path);
    do
        name = numbered_name(base, n++);
    while (entry_exists(folder + "/" + name));
    return true;
}

// With 36 characters the limit is 252, seven full rounds. Bytes 252 to 255 are skipped, as they
// would favour the first four characters; a batch that leaves the name short is followed by
// another.
std::string random_name() {
    // Whole bytes below the largest multiple of the alphabet keep the choice even.
    constexpr unsigned limit = 256 - 256 % name_alphabet.size();
    std::string name;
    while (name.size() < random_name_length) {
        std::array<unsigned char, 16> bytes;
        ft_engine::fill_random(bytes.data(), bytes.size());
        for (unsigned char b : bytes)
            if (b < limit && name.size() < random_name_length)
                name.push_back(name_alphabet[b % name_alphabet.size()]);
    }
    return name;
}

bool win_session_inactive() {
    if (!ft_impl::flags::win_session_status_checks.enabled()) return false;
    try {
        plugin_abi::host_ifc* host = plugin::host();
        if (!host) return false;
        const auto root =
            tarq_abi::ref<plugin_abi::host_state_node>::adopt(host->root_state_node());
        const std::string status = plugin::state::get_as_string(root.get(), session_status_key);
        return !status.empty() && status != "active";
    } catch (...) {
        return false; // unreadable counts as active
    }
}

path_check check_relative_path(std::string_view relative) {
    if (relative.empty() || relative.front() == '/') return path_check::malformed;
    if (relative.find('\0') != std::string_view::npos) return path_check::malformed;
    for (std::size_t at = 0;;) {
        const std::size_t end = relative.find('/', at);
        // An empty last component counts too, so "a/b/" is malformed just as "a//b" is.
        if (bad_component(relative.substr(at, end - at))) return path_check::malformed;
        if (end == std::string_view::npos) return path_check::ok;
        at = end + 1;
    }
}

path_check check_inside(const std::string& destination, const std::string& path) {
    std::string root;
    if (!real_path(destination, root)) return path_check::outside_destination;
    struct stat st;
    // Asked before resolving, because realpath would follow the link and describe its target
    // instead. A path that does not exist yet passes on.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return path_check::symbolic_link;
    // The nearest existing ancestor decides where the path leads; the missing
    // rest is created later and may not climb out again.
    std::string existing = path;
    std::string real;
    while (!real_path(existing, real)) {
        const std::size_t last = existing.rfind('/');
        if (last == std::string::npos || last == 0) return path_check::outside_destination;
        // For "/in/new/../../etc" with "new" missing, "etc" is cut first, then ".." is met and
        // refused. Without this test the walk would reach "/in" and accept the path.
        if (bad_component(std::string_view(existing).substr(last + 1)))
            return path_check::malformed;
        existing.erase(last);
    }
    return is_within(real, root) ? path_check::ok : path_check::outside_destination;
}

} // namespace ft_misc
