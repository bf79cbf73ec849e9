// The command-line tool: every daemon process whose first argument is neither
// "--service" nor "--service-agent". It reports through its exit code, its log
// lines (echoed to standard error) and, where asked, an output file whose text
// the program that ran it reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace daemon_tool {

// args: the process's arguments without the program name.
int32_t main(const std::vector<std::string>& args);

// Moves index to the option's value; "Error in 'cmdline_inc'" when there is none.
void cmdline_inc(uint64_t& index, const std::vector<std::string>& args);

} // namespace daemon_tool
