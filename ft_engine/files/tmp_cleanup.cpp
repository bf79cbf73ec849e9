#include "ft_engine/files/tmp_cleanup.h"

#include "foundation/fs/file_system.h"
#include "foundation/log/log.h"
#include "ft_engine/files/file.h"

namespace ft_clean {

namespace {

const tarq::log_ctx clean_log("ft_clean");

// From the last entry back; an empty entry ends the walk.
template <class F> void walk_back(const std::vector<std::string>& paths, F remove) {
    for (auto it = paths.rbegin(); it != paths.rend() && !it->empty(); ++it)
        remove(*it);
}

} // namespace

void remove_tmp_files(const std::vector<std::string>& paths) {
    walk_back(paths, [](const std::string& path) {
        TARQ_LOG(clean_log, "removing tmp file: %1%", path);
        try {
            ft::file::remove_if_unlocked(path);
        } catch (...) {
        }
        try {
            tarq::remove_directory(path);
        } catch (...) {
        }
    });
}

void remove_tmp_dirs(const std::vector<std::string>& paths) {
    walk_back(paths, [](const std::string& path) {
        TARQ_LOG(clean_log, "removing tmp dir: %1%", path);
        try {
            tarq::remove_directory(path);
        } catch (...) {
        }
    });
}

} // namespace ft_clean
