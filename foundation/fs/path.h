// Path texts: splitting, shell quoting and the portable file-name test. Pure
// string work; nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace tarq {

// The part after the last '/', then after the last '\' of that.
std::string get_file_name(std::string_view path);
// The folder part: "." without separators, "/" for "/x", "D:\" for "D:\x".
std::string get_directory(std::string_view path);
// 'text' with each ' written as '\''.
std::string shell_quote(std::string_view text);
// A name that is valid on every common file system (reserved device names,
// forbidden characters, trailing dot or space refused).
bool is_valid_file_name(std::string_view name);

} // namespace tarq
