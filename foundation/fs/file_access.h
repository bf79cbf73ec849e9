// The host's file-access hook: told about a path and what is done with it
// before every file-system operation. It cannot veto; a missing hook is fine.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarq {

enum class file_access : uint32_t {
    read = 0,
    write = 1, // write or modify
    query = 2,
    attributes = 3,
    log_file = 4,
};

void report_file_access(std::string_view path, file_access kind);

} // namespace tarq
