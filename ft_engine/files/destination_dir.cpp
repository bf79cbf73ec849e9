/*
 * Turns relative paths into places below one opened folder, starting each walk from the deepest
 * still open folder shared with the previous path. Either open() first drops everything held for
 * an earlier folder, and place() refuses until one has succeeded. Between calls steps_ names the
 * folders entered last and open_ holds descriptors for the tail of that list, so the two are cut
 * and extended together. place() changes both without a lock, so calls on one object must not
 * overlap.
 */
#include "ft_engine/files/destination_dir.h"

#include <algorithm>
#include <cerrno>
#include <climits>

namespace ft {

namespace {
constexpr mode_t folder_mode = 0755;
}

bool destination_dir::open(const std::string& folder) {
    close();
    root_ = open_folder(folder);
    if (root_) path_ = folder;
    return is_open();
}

bool destination_dir::open(const at_path& folder) {
    close();
    root_ = folder.open_as_folder();
    if (root_) path_ = folder.path;
    return is_open();
}

void destination_dir::close() {
    root_.reset();
    path_.clear();
    steps_.clear();
    open_.clear();
}

ft_misc::path_check destination_dir::place(std::string_view relative, bool create_folders,
                                           at_path& out, std::vector<std::string>* created,
                                           struct stat* found) {
    // Cleared first, so that each refusal below, a symbolic link included, leaves found saying
    // nothing.
    if (found) found->st_mode = 0;
    const ft_misc::path_check form = ft_misc::check_relative_path(relative);
    if (form != ft_misc::path_check::ok) return form;
    if (!root_) return ft_misc::path_check::outside_destination;
    // One for the slash; >= because PATH_MAX counts the terminating null.
    if (path_.size() + 1 + relative.size() >= PATH_MAX) return ft_misc::path_check::malformed;
    const std::size_t slash = relative.rfind('/');
    const std::string_view folder_part =
        slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
    const std::string name(relative.substr(slash == std::string_view::npos ? 0 : slash + 1));
    // The steps in common with the last place, where their folders are
    // still open; the rest are entered from the deepest of them.
    std::size_t common = 0, at = 0;
    while (at < folder_part.size() && common < steps_.size()) {
        const std::size_t end = std::min(folder_part.find('/', at), folder_part.size());
        if (folder_part.substr(at, end - at) != steps_[common]) break;
        ++common;
        at = end + 1;
    }
    // The fewest shared steps whose deepest folder is still open. With 10 steps and 8 descriptors
    // it is 3: 2 in common restart at the root, 5 in common keep the 3 descriptors of steps 3 to
    // 5.
    const std::size_t lowest_open = steps_.size() - open_.size() + 1;
    if (common < lowest_open) {
        common = at = 0;
        open_.clear();
    } else {
        open_.resize(open_.size() - (steps_.size() - common));
    }
    steps_.resize(common);
    // One step at a time, each entered without following a link.
    while (at < folder_part.size()) {
        const dir_ref& folder = open_.empty() ? root_ : open_.back();
        const std::size_t end = std::min(folder_part.find('/', at), folder_part.size());
        const std::string folder_path =
            at == 0 ? path_ : path_ + "/" + std::string(folder_part.substr(0, at - 1));
        const at_path step =
            child_of(folder, folder_path, std::string(folder_part.substr(at, end - at)));
        dir_ref next = step.open_as_folder();
        if (!next && errno == ENOENT && create_folders && step.make_folder(folder_mode)) {
            if (created) created->push_back(step.path);
            next = step.open_as_folder();
        }
        if (!next) {
            // Only a missing folder gets past this; a link or a plain file in the way fails with
            // another errno.
            if (errno != ENOENT) return ft_misc::path_check::outside_destination;
            // A missing folder is not remembered: it may be created next.
            out = at_path{nullptr, name, path_ + "/" + std::string(relative)};
            return ft_misc::path_check::ok;
        }
        steps_.push_back(step.name);
        open_.push_back(std::move(next));
        // A ninth folder pushes out the shallowest descriptor, while its name stays in steps_ for
        // the next comparison.
        if (open_.size() > max_open_folders) open_.pop_front();
        at = end + 1;
    }
    out = child_of(open_.empty() ? root_ : open_.back(),
                   folder_part.empty() ? path_ : path_ + "/" + std::string(folder_part), name);
    struct stat st;
    if (!out.stat(st)) return ft_misc::path_check::ok;
    if (S_ISLNK(st.st_mode)) return ft_misc::path_check::symbolic_link;
    if (found) *found = st;
    return ft_misc::path_check::ok;
}

} // namespace ft
