/*
 * Starts the runtime before the tests; a failed start returns 1.
 */
#include <gtest/gtest.h>

#include "foundation/abi/runtime.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!tarq::startup(nullptr)) return 1;
    return RUN_ALL_TESTS();
}
