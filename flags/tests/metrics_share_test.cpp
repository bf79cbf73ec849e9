// Another process maps the region through its handle and reads back what
// eight threads counted here.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "flags/metrics/manager_implementation.h"

namespace {

using namespace tarq::metric;

// If popen fails this returns an empty string, so the caller's parse of the two leading numbers
// fails instead of comparing garbage.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p))
        out.append(buffer, n);
    pclose(p);
    return out;
}

TEST(metrics_share, another_process_reads_the_counters) {
    constexpr int threads = 8;
    constexpr int adds = 50000;
    manager_implementation m;
    stats_ifc* s = define_typed(&m, kind_count_200, "shared.by.threads");
    ASSERT_NE(s, dummy_statistic());

    std::vector<std::thread> workers;
    // Thread t starts t steps into the cycle of 250 values, so threads mix values, yet each thread
    // still adds every value exactly 200 times (50000 / 250).
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([s, t] {
            for (int i = 0; i < adds; ++i)
                s->add((i + t) % 250, 1);
        });
    // All adds must finish before the region is read, or the exact comparisons below would race
    // with the writers.
    for (auto& w : workers)
        w.join();

    uint64_t handle = 0;
    uint32_t size = 0;
    // The handle only has meaning together with this process's id, so both go on the command line,
    // and m must outlive the reader.
    ASSERT_TRUE(m.share_handle(&handle, &size));
    std::istringstream out(run(std::string(TARQ_PYTHON3) + " " + TARQ_READ_REGION + " " +
                               std::to_string(getpid()) + " " + std::to_string(handle) +
                               " shared.by.threads"));
    uint64_t total = 0, sum = 0;
    ASSERT_TRUE(out >> total >> sum);
    std::vector<uint32_t> counts;
    for (uint32_t c; out >> c;)
        counts.push_back(c);

    // Values 0 to 249 average 124.5, so 400000 adds give a sum of 49800000.
    uint64_t expected_sum = 0;
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < adds; ++i)
            expected_sum += (i + t) % 250;
    EXPECT_EQ(total, uint64_t{threads} * adds);
    EXPECT_EQ(sum, expected_sum);
    ASSERT_EQ(counts.size(), 50u);
    uint64_t counted = 0;
    for (uint32_t i = 0; i < counts.size(); ++i) {
        uint32_t mine = 0;
        s->bucket(i, nullptr, nullptr, &mine);
        EXPECT_EQ(counts[i], mine) << i;
        counted += counts[i];
    }
    // The buckets must add up to the separate total of 400000; the last one alone holds 80000.
    EXPECT_EQ(counted, total);
    // Values 200 and above all land in the last bucket.
    EXPECT_EQ(counts[49], uint64_t{threads} * adds / 250 * 50);
}

} // namespace
