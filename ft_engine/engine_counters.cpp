/*
 * Holds the single definition of the shared transfer counter, starting at zero.
 */
#include "ft_engine/engine_counters.h"

namespace ft {

std::atomic<uint32_t> transfer_count{0};

} // namespace ft
