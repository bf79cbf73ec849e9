// Moving finished files and received folder trees into place. The transfer
// object calls these with its own target, sync header and saved-as fields.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/base/refcount.h"
#include "ft_engine/engine_host.h"
#include "ft_engine/files/at_path.h"

namespace ft_impl {

inline constexpr const char* part_suffix = ".file_part";

// The part file of target: its name followed by ".file_part", or, when that
// would reach the longest name a folder entry can have, the name cut at a
// character boundary, "~" and 16 to 19 hexadecimal digits of its SHA-256,
// exactly the longest name. The same target always gives the same part
// file, so that a resume finds it, and two targets never share one.
std::string part_path_of(const std::string& target);

// Moves the target aside into its own folder counted from "(1)"; saved_as,
// when given and destination-and-status is on, gets the new path.
bool backup_target(const ft::at_path& target, std::string* saved_as);

// A free "(n)" name for target in its folder; name becomes folder + "/" +
// free name with save_conflicts_in_place, else the free name alone.
bool unique_target_name(const std::string& target, std::string& name);

// 2 when the target exists, 1 when not.
int target_exists(const std::string& target);

} // namespace ft_impl

namespace ft_misc {

// The names in an open folder but "." and "..", read through a descriptor
// of its own (so the folder's own stays free for the *at calls).
std::vector<std::string> names_in(const ft::dir_ref& folder);

// The first name counted from n ("(n)" before the last ".") that is free in
// the entry's folder.
std::string unique_name_in(const ft::at_path& entry, int64_t n);

// Moves part onto target, deleting an unlocked target first. restore_time,
// given for a synchronisation, sets the target's times and is the result.
// Failures are logged and answer false.
bool move_part_file(const ft::at_path& target, const ft::at_path& part,
                    const std::function<bool()>& restore_time = {});

// One folder move in progress (the receiving side's completion step).
struct mover {
    enum choice : int32_t { ask = -1, cancel = 0, replace = 1, save = 2 };

    tarq::refc_obj<ft_impl::engine_host> session;
    int32_t remembered = ask;
    std::string transfer_number;
    std::map<std::string, std::string> renamed; // planned target -> new path
    std::map<std::string, ft::at_path> folders; // planned folder -> folder used
    // What was not placed: an entry whose conflict was answered "cancel" stays
    // where it is; the texts of moves that failed. Neither stops the others.
    bool declined = false;
    std::vector<std::string> failures;

    // The replace-or-save question: moves source to target when target is
    // free or the user chose replace or save (new_name then set) and answers
    // whether it moved. Null: move only onto a free target.
    std::function<bool(mover&, const ft::at_path& source, const ft::at_path& target,
                       std::string& new_name)>
        replace_or_save;
};

// Moves the content of the folder source into the folder target (created
// when missing), merging into existing folders. Each folder is entered once,
// without following a link, and every move is relative to the two folders'
// descriptors: a target folder that is a symbolic link is refused, and one
// swapped for a link while a question is open is never followed. An entry
// that is declined or fails to move is noted in the mover and the rest go
// on; true when every entry was placed.
bool move_directory(mover& m, const ft::at_path& source, const ft::at_path& target,
                    std::string& first);

} // namespace ft_misc
