/*
 * Gives the three counters storage, zeroed before any constructor runs.
 */
#include "ft_session/plugin/object_counters.h"

namespace ft {

std::atomic<uint32_t> socket_count{0};
std::atomic<uint32_t> options_count{0};
std::atomic<uint32_t> session_count{0};

} // namespace ft
