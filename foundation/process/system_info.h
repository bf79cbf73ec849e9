// Facts about the machine and the running system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarq {

// Number of online processors, at least 1.
int get_cpu_count();
// The variable's value; empty when unset.
std::string get_env(const std::string& name);
// major << 16 | minor << 8 | patch of the running glibc, 0 when unreadable.
uint32_t get_glibc_version();
[[nodiscard]] uint32_t parse_glibc_version(std::string_view text);
// All output of a shell command line, one final line end removed; empty when
// the shell cannot be started. The command's exit code is not looked at.
std::string popen_read(const std::string& command);
// The host name split at its first '.'; throws "get_hostname".
void get_hostname(std::string& host, std::string& domain);
// The identification text of this client.
std::string client_user_agent();

} // namespace tarq
