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
        // An entry is a file or a folder, so one of the two removals fails on every
        // entry; only an entry that neither removes is worth a line.
        bool removed = false;
        try {
            ft::file::remove_if_unlocked(path);
            removed = true;
        } catch (...) {
            // A folder, or a held file: the folder removal below tells.
        }
        try {
            tarq::remove_directory(path);
        } catch (...) {
            if (!removed) tarq::log_dropped("ft_clean", "a tmp entry that cannot go stays");
        }
    });
}

void remove_tmp_dirs(const std::vector<std::string>& paths) {
    walk_back(paths, [](const std::string& path) {
        TARQ_LOG(clean_log, "removing tmp dir: %1%", path);
        try {
            tarq::remove_directory(path);
        } catch (...) {
            tarq::log_dropped("ft_clean", "a tmp folder that still holds entries stays");
        }
    });
}

} // namespace ft_clean
