// Key-state maps (key code to held state) and their difference.
#pragma once

#include <cstdint>
#include <map>

namespace vask {

using key_state_map = std::map<uint32_t, uint8_t>;

// The keys whose state differs between the maps, with their current state
// (0 for a key that disappeared); previous then becomes a copy of current.
key_state_map diff_key_states(const key_state_map& current, key_state_map& previous);

} // namespace vask
