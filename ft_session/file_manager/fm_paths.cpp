/*
 * Decides whether a file command may use a path and whether an entry is there. check_command_path
 * first normalises the caller's string in place, then applies the form check the flags choose, and
 * last requires the path to lie in one of the roots. Callers must go on with the changed string,
 * since that is the one judged.
 */
#include "ft_session/file_manager/fm_paths.h"

#include <sys/stat.h>

#include "foundation/fs/file_access.h"
#include "foundation/log/log.h"
#include "ft_engine/engine_flags.h"
#include "ft_engine/files/path_ops.h"
#include "ft_session/common/v4_impl.h"
#include "ft_session/session/socket_flags.h"

namespace ft_file {

namespace {

constexpr tarq::log_ctx command_log("file_command");

// One matching root is enough; an empty set admits no path.
bool inside_a_root(const std::string& path, const std::set<std::string>& roots) {
    for (const auto& root : roots) {
        // The commands act on a symbolic link itself, never on what it points to.
        auto verdict = ft_misc::check_inside(root, path);
        if (verdict == ft_misc::path_check::symbolic_link)
            verdict = ft_misc::check_inside(root, ft_misc::dir_name(path));
        if (verdict == ft_misc::path_check::ok) return true;
    }
    return false;
}

} // namespace

path_verdict check_command_path(ft_common::v4_ifc& service, std::string& path,
                                const std::set<std::string>& roots) {
    // process_path stands first in the condition so that normalisation happens whatever the flags
    // say.
    if (process_path(path) && ft_impl::flags::names_with_slashes.enabled() && service.has_rpc_v2())
        return path_verdict::ambiguous;
    if (ft::flags::checked_file_names.enabled()) {
        if (!ft_misc::is_clean_absolute_path(path)) {
            TARQ_LOG(command_log, "forbidden filepath: %1%", path);
            return path_verdict::refused;
        }
    } else if (path.empty() || path.find("..") != std::string::npos) {
        // The two dots count anywhere, so a name like "a..b" is passed over too.
        return path_verdict::skip;
    }
    // Also with the old check: a relative path would name something under
    // the host's working folder.
    if (path.empty() || path.front() != '/' || !inside_a_root(path, roots)) {
        TARQ_LOG(command_log, "forbidden filepath: %1%", path);
        return path_verdict::refused;
    }
    return path_verdict::ok;
}

bool entry_exists(const std::string& path) {
    tarq::report_file_access(path, tarq::file_access::query);
    struct stat st;
    // A failing lstat reads as absent, whatever the error was.
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace ft_file
