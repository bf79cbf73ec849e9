// Checks of the relative paths a sender names: a received file or folder
// never lands outside the destination folder.
#pragma once

#include <string>

namespace ft_impl {

// Not empty, not absolute, and no empty, "." or ".." component.
bool is_safe_relative_path(const std::string& relative);
// The resolved parent folder of destination/relative (links followed) lies
// inside the resolved destination. The last component is not resolved: it is
// created without following a link (O_NOFOLLOW, mkdir).
bool parent_inside(const std::string& destination, const std::string& relative);

} // namespace ft_impl
