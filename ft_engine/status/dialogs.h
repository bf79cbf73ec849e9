// Helpers of the host dialogs, and the replace-or-save question of a folder
// move into place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "foundation/base/refcount.h"
#include "foundation/task/fut.h"

namespace zarnjson {
class element;
}
namespace ft {
class transfer_session;
}

namespace ft_impl {

// A dialog argument: an object of string members.
zarnjson::element string_fields(std::initializer_list<std::pair<const char*, std::string>> fields);
// A reply read as a string: the string itself, else an object's "action"; empty for a failure.
std::string answer_text(const tarq::fut<zarnjson::element>& reply);
// The file-conflict answer: 1 save under a new name, 2 replace, 0 cancel.
int conflict_answer(const tarq::fut<zarnjson::element>& reply);
// Characters from "0123456789abcdefghijklmnopqrstuvwxyz".
std::string random_name(std::size_t length);

} // namespace ft_impl

namespace ft_misc {

// What a folder move carries from conflict to conflict.
struct mover {
    mover(const tarq::refc_obj<ft::transfer_session>& s, std::string number, int32_t c);
    mover(const mover&);
    ~mover();
    tarq::refc_obj<ft::transfer_session> session;
    std::string transfer_number;
    int32_t choice = -1; // -1 ask, 0 cancel, 1 replace, 2 save
};

// Moves source to target, asking "retry_file_move" when the target exists.
// Blocks for the answer: only for a thread of the move's own, never a pool
// thread. False when the user cancelled; new_name gets a saved-as name.
bool ask_replace_or_save(mover& m, const std::string& source, std::string& target,
                         std::string& new_name);

// name with "(n)" before its extension, the first n from first on that is free in folder.
std::string unique_name(const std::string& path, const std::string& folder, int first);

} // namespace ft_misc
