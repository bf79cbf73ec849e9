// A daemon process from its first line to its exit code: start-up without a
// host, the log files, and the mode its first argument picks.
#pragma once

#include <cstdint>
#include <string>

namespace daemon_entry {

// Into the executable's folder, the runtime with built-in services and the
// stored flag values, the reserved-descriptor registry, core dumps, and the
// log file capped at 512 KiB.
void daemon_process_init(const std::string& log_file);

// The body of VASKDaemon; release_date goes into the first log line.
int32_t run(const char* release_date);

} // namespace daemon_entry
