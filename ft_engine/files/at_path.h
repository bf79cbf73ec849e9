// ft::at_path: one name in an open folder. Every call on it is relative to
// the folder's descriptor (openat, renameat2, unlinkat), so a path checked
// once cannot be redirected by a later change above it: a folder swapped
// for a symbolic link after the check is never followed.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "foundation/fs/unique_fd.h"

namespace ft {

// An open folder, shared by the places below it.
using dir_ref = std::shared_ptr<const tarq::unique_fd>;

// The folder at path, links in the path followed (a folder the user chose);
// empty when it cannot be opened (errno says why).
dir_ref open_folder(const std::string& path);

struct at_path {
    dir_ref dir;      // empty: a folder on the way is missing, every call fails (ENOENT)
    std::string name; // one component
    std::string path; // the same place as text: logs, dialogs, the lock registry

    int dir_fd() const { return dir ? dir->get() : -1; }
    // Another name in the same folder.
    at_path sibling(const std::string& other) const;
    // The folder this names, entered without following a link; empty when it
    // is not a folder.
    dir_ref open_as_folder() const;

    // Never following a link in the last step.
    bool stat(struct stat& st) const;
    bool exists() const;
    bool is_real_folder() const;
    bool unlink() const;
    bool remove_folder() const;
    bool make_folder(mode_t mode) const;
    // Raises as tarq::move_file does; without replace an existing target is refused.
    void move_to(const at_path& to, bool replace = false) const;
    // What is left of a folder and everything below it, never leaving it through a link.
    bool remove_tree() const;
};

// The place of path: its folder opened as open_folder does (for a path this
// side chose, not one a peer named).
at_path place_of(const std::string& path);

// folder + "/" + name as text and place.
at_path child_of(const dir_ref& folder, const std::string& folder_path, const std::string& name);

} // namespace ft
