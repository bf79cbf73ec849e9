// The sending transfer's item list: one packet-codec string per item, read
// back in reverse (path, kind, size). A base-folder command sets the folder
// that later relative paths are taken from.
#pragma once

#include <cstdint>
#include <string>

namespace ft_impl {

inline constexpr int32_t item_file = 0;
inline constexpr int32_t item_folder = 1;
inline constexpr int32_t item_base_folder = -1;

std::string make_item(uint64_t size, int32_t kind, const std::string& path);
void read_item(std::string item, uint64_t& size, int32_t& kind, std::string& path);
// Each of \ [ ] ? * preceded by a backslash, so that a name is matched as itself.
std::string escape_glob(const std::string& path);
// The last name of a path (the whole path when it has no "/").
std::string file_name_of(const std::string& path);

} // namespace ft_impl
