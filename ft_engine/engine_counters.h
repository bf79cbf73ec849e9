// The engine's object counter, registered with the host by the plug-in; its
// owners keep it current with tarq::live_count.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/base/live_count.h"

namespace ft {

extern std::atomic<uint32_t> transfer_count; // "transfer_impl_count"

} // namespace ft
