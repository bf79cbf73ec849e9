/*
 * Compares two key maps in two passes, the second one finding keys that have disappeared.
 */
#include "codec/server/key_states.h"

namespace vask {

key_state_map diff_key_states(const key_state_map& current, key_state_map& previous) {
    key_state_map changed;
    for (const auto& [key, state] : current) {
        const auto p = previous.find(key);
        if (p == previous.end() || p->second != state) changed[key] = state;
    }
    for (const auto& [key, state] : previous) {
        const auto c = current.find(key);
        // A missing key counts as 0, so one already at 0 is not reported.
        const uint8_t now = c == current.end() ? 0 : c->second;
        if (now != state) changed[key] = now;
    }
    if (&current != &previous) previous = current;
    return changed;
}

} // namespace vask
