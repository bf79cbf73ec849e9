// Readers of the proc file system for processes the daemon looks at. Process
// ids come as decimal texts; any other text is refused before a path is built.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace daemon_impl {

// This process's arguments without the program name; logs and gives an empty
// list when "/proc/self/cmdline" cannot be read.
std::vector<std::string> read_proc_cmdline();
// Effective and real user id 0.
bool is_root();
// The real uid from "/proc/<pid>/status", empty without a well-formed line.
std::string uid_of_pid(const std::string& pid);
// "/proc/<pid>/environ"; fails when it cannot be read.
std::map<std::string, std::string> read_process_environment(const std::string& pid);

// For the readers: "/proc/" + pid + "/" + name; "Error in 'proc_path'" for a
// pid that is not a decimal number.
std::string proc_path(const std::string& pid, const char* name);

} // namespace daemon_impl
