#include "ft_engine/files/destination_dir.h"

#include <cerrno>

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
    last_folder_.reset();
    path_.clear();
    last_relative_folder_.clear();
}

ft_misc::path_check destination_dir::place(std::string_view relative, bool create_folders,
                                           at_path& out, std::vector<std::string>* created) {
    const ft_misc::path_check form = ft_misc::check_relative_path(relative);
    if (form != ft_misc::path_check::ok) return form;
    if (!root_) return ft_misc::path_check::outside_destination;
    const std::size_t slash = relative.rfind('/');
    const std::string folder_part(slash == std::string_view::npos ? "" : relative.substr(0, slash));
    const std::string name(relative.substr(slash == std::string_view::npos ? 0 : slash + 1));
    if (!last_folder_ || folder_part != last_relative_folder_) {
        // One step at a time from the destination's own descriptor.
        dir_ref folder = root_;
        std::string folder_path = path_;
        for (std::size_t at = 0; folder && at < folder_part.size();) {
            const std::size_t end = std::min(folder_part.find('/', at), folder_part.size());
            const at_path step = child_of(folder, folder_path, folder_part.substr(at, end - at));
            dir_ref next = step.open_as_folder();
            if (!next && errno == ENOENT && create_folders && step.make_folder(folder_mode)) {
                if (created) created->push_back(step.path);
                next = step.open_as_folder();
            }
            if (!next && errno != ENOENT) return ft_misc::path_check::outside_destination;
            folder = std::move(next);
            folder_path = step.path;
            at = end + 1;
        }
        // A missing folder is not remembered: it may be created next.
        if (!folder) {
            out = at_path{nullptr, name, path_ + "/" + std::string(relative)};
            return ft_misc::path_check::ok;
        }
        last_folder_ = std::move(folder);
        last_relative_folder_ = folder_part;
    }
    out = child_of(last_folder_, folder_part.empty() ? path_ : path_ + "/" + folder_part, name);
    struct stat st;
    if (out.stat(st) && S_ISLNK(st.st_mode)) return ft_misc::path_check::symbolic_link;
    return ft_misc::path_check::ok;
}

} // namespace ft
