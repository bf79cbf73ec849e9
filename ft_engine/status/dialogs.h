// Helpers of the host dialogs, and the replace-or-save question of a folder
// move into place.
#pragma once

#include "ft_engine/files/at_path.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "foundation/task/fut.h"

namespace zarnjson {
class element;
}

namespace ft_impl {

// The session's chat notices of a transfer's end.
inline constexpr const char* cancelled_notice = "has cancelled File Transfer.";
inline constexpr const char* received_notice = "has received file(s).";

// A string element.
zarnjson::element text_element(const std::string& text);
// A dialog argument: an object of string members.
zarnjson::element string_fields(std::initializer_list<std::pair<const char*, std::string>> fields);
// A reply read as a string: the string itself, else an object's "action"; empty for a failure.
std::string answer_text(const tarq::fut<zarnjson::element>& reply);
// The file-conflict answer: 1 save under a new name, 2 replace, 0 cancel.
int conflict_answer(const tarq::fut<zarnjson::element>& reply);
} // namespace ft_impl

namespace ft_misc {

struct mover;

// The "retry_file_move" question of a folder move into place (the mover's
// replace_or_save): moves source to target when target is free or the user
// chose replace or save (new_name then set), and answers whether it moved.
// An existing folder is merged into without asking. Blocks for the answer:
// only for a thread of the move's own, never a pool thread.
bool ask_replace_or_save(mover& m, const ft::at_path& source, const ft::at_path& target,
                         std::string& new_name);

} // namespace ft_misc
