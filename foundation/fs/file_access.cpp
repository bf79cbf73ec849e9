#include "foundation/fs/file_access.h"

#include "foundation/abi/host_slots_internal.h"

namespace tarq {

void report_file_access(std::string_view path, file_access kind) {
    // The host may swap the function in its cell at any time; read it per call.
    if (const auto* cell = host::slots.file_access_hook_cell; cell && cell->fn)
        cell->fn(path.data(), path.size(), static_cast<uint32_t>(kind));
}

} // namespace tarq
