#include <gtest/gtest.h>

#include <string>

#include "foundation/testing/other_user.h"

namespace {

// A fresh process of a user that may start only a few more threads: the
// first failed start logs before anything else did, so it also starts the
// log dumper while posters keep trying. Everything must finish, every unit
// released exactly once.
TEST(ThreadLimit, PostersFinishWhenThreadsCannotStart) {
    const uid_t uid = tarq_test::unused_uid();
    if (uid == 0) GTEST_SKIP() << "no unused uid";
    constexpr int hang_s = 90; // the probe gives up on lost units after 30 s
    for (const int extra : {1, 3}) {
        std::string out;
        const int status = tarq_test::run_probe_as(
            uid, uid, TARQ_PROBE, {"threads", std::to_string(extra)}, &out, hang_s);
        if (status == tarq_test::probe_not_runnable)
            GTEST_SKIP() << tarq_test::other_user_skip_reason;
        EXPECT_NE(status, tarq_test::probe_hung) << "extra " << extra << ": hung";
        EXPECT_EQ(status, 0) << "extra " << extra << ": " << out;
        unsigned failed_starts = 0;
        const auto at = out.find("failed starts ");
        if (at != std::string::npos) failed_starts = std::stoul(out.substr(at + 14));
        EXPECT_GT(failed_starts, 0u) << "the limit let every thread start: " << out;
    }
}

} // namespace
