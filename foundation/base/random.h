// 31-bit random numbers: the host's generator, else MT19937 under a lock.
#pragma once

#include <cstdint>

namespace tarq {

// 0 to 2,147,483,647.
uint32_t random();
// Start-up: the random lock and a seed from pid, time, clock and thread id.
void random_init();
// Standard MT19937 initialisation from a 32-bit seed.
void random_seed(uint32_t seed);
// Seeds srand and srandom when flag is true; does nothing otherwise.
void seed_c_random(bool flag);

} // namespace tarq
