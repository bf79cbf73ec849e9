// The configuration store: text values kept one file per key under the system
// folder "/etc/Zarnora/" or the user's ".Zarnora/", with a process-wide map of
// values that did not reach the system folder. Nothing here throws.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarq {

inline constexpr uint32_t config_scope_system = 0;
inline constexpr uint32_t config_scope_user = 1;

// Ends in "/"; empty for an unknown scope.
std::string get_config_dir_ex(uint32_t scope);
// The file-name parts of a key: '\' and '/' separate, empty parts go, each part
// is url-encoded; a key without parts is "_".
std::vector<std::string> config_key_parts(std::string_view key);
std::string config_file_path(uint32_t scope, std::string_view key);

// The override when there is one (from_memory true), else the file's content;
// the empty text when neither exists.
std::string get_config_string_ex(uint32_t scope, const std::string& key,
                                 bool* from_memory = nullptr);
// The empty value removes the key. Without memory_only the value goes to its
// file; a system value that cannot be written is kept in memory instead.
void set_config_string_ex(uint32_t scope, const std::string& key, const std::string& value,
                          bool memory_only = false);
// Adds the regular files directly below the key's folder, by decoded name.
void list_config_ex(uint32_t scope, const std::string& key,
                    std::map<std::string, std::string>& values);

// For tests: puts the system scope at `folder` (ending in "/"); the empty text
// restores "/etc/Zarnora/".
void set_system_config_dir_for_test(const std::string& folder);

} // namespace tarq
