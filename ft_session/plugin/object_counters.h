// The plug-in's named object counters, registered with the host and kept
// current by constructors and destructors (the engine's transfer_count too).
#pragma once

#include <atomic>
#include <cstdint>

#include "ft_engine/engine_counters.h"

namespace ft {

extern std::atomic<uint32_t> socket_count;  // "file_transfer_socket_count"
extern std::atomic<uint32_t> options_count; // "file_transfer_options_count"
extern std::atomic<uint32_t> session_count; // "file_transfer_session_count"

} // namespace ft
