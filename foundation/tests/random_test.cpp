/*
 * Compares the built-in generator with std::mt19937 for the same seed, then checks that a function
 * in the host slot replaces it.
 */
#include <gtest/gtest.h>

#include <random>

#include "foundation/abi/host_slots_internal.h"
#include "foundation/base/random.h"

namespace {

TEST(Random, IsMt19937ShiftedRightByOne) {
    tarq::random_seed(5489);
    EXPECT_EQ(tarq::random(), 1749605806u);
    tarq::random_seed(5489);
    std::mt19937 oracle(5489);
    for (int i = 0; i < 100000; ++i) {
        const uint32_t v = tarq::random();
        ASSERT_EQ(v, oracle() >> 1) << "output " << i;
        ASSERT_LE(v, 2147483647u);
    }
}

uint32_t fake_random() {
    return 0xffffffffu;
}

TEST(Random, HostGeneratorIsReturnedUnchanged) {
    auto saved = tarq::host::slots.random;
    tarq::host::slots.random = fake_random;
    // The top bit is set, which the built-in generator's shift rules out, so this value can only
    // come from the host.
    EXPECT_EQ(tarq::random(), 0xffffffffu);
    tarq::host::slots.random = saved;
}

} // namespace
