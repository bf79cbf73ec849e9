// Set by the main of the tests that run in a private mount namespace.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace daemon_test {

bool in_private_root();
const std::string& private_root_skip_reason();
// Ends and reaps every child of the test program, the orphans of its
// background processes included (the program is their subreaper).
void end_own_children();

} // namespace daemon_test

#define REQUIRE_PRIVATE_ROOT()                                                                     \
    do {                                                                                           \
        if (!::daemon_test::in_private_root())                                                     \
            GTEST_SKIP() << ::daemon_test::private_root_skip_reason();                             \
    } while (0)
