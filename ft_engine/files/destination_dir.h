// ft::destination_dir: the one owner of a receiving transfer's destination
// folder descriptor. The folder is opened once; a received relative path is
// resolved below it one component at a time (O_DIRECTORY | O_NOFOLLOW at each
// step) into an at_path, and every later open, rename and unlink of that file
// goes through it. A folder swapped for a symbolic link after the header is
// therefore never followed, and no path text is resolved twice.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "ft_engine/files/at_path.h"
#include "ft_engine/files/path_ops.h"

namespace ft {

class destination_dir {
  public:
    // The folder as chosen (links in its own path are followed: the user's
    // choice). False when it cannot be opened as a folder.
    bool open(const std::string& folder);
    // A folder already reached through a descriptor (a receive folder).
    bool open(const at_path& folder);
    void close();

    bool is_open() const { return root_ != nullptr; }
    const std::string& path() const { return path_; }
    const dir_ref& folder() const { return root_; }

    // The place of relative (checked for form first) below the folder. Each
    // folder on the way is entered without following a link; a missing one
    // is created when create_folders is set (its path appended to created),
    // else the place has no folder and every call on it fails. The last step
    // itself may not be a symbolic link. A place whose path would pass
    // PATH_MAX is refused as malformed: nothing else could name it. found,
    // when given, gets what the last step's look saw there (st_mode 0: nothing).
    ft_misc::path_check place(std::string_view relative, bool create_folders, at_path& out,
                              std::vector<std::string>* created = nullptr,
                              struct stat* found = nullptr);

  private:
    dir_ref root_;
    std::string path_;
    // The folders of the last place below the root, and the deepest of them
    // held open: a tree arrives depth first, so a header costs only the steps
    // that differ from the one before, while the descriptors a transfer holds
    // stay few however deep a peer nests its folders.
    static constexpr std::size_t max_open_folders = 8;
    std::vector<std::string> steps_;
    std::deque<dir_ref> open_; // of the last open_.size() steps, the deepest last
};

} // namespace ft
