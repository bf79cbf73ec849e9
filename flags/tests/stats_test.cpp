/*
 * Exercises the metric statistics from the definition key up to snapshots. A definition yields a
 * key, a manager turns it into a statistic, and added values are then read back through buckets,
 * totals and snapshots. Tests mostly use a manager of their own, so their counters start empty.
 * Refusals are also counted in "metric.errors" of the process-wide manager, which must therefore
 * be installed before the first test and whose counts are compared as differences.
 */
#include <gtest/gtest.h>

#include <bits/hash_bytes.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flags/metrics/manager_implementation.h"
#include "flags/metrics/stats.h"

namespace {

using namespace tarq::metric;

// "metric.errors" goes to the current manager: install one for the process.
class process_manager : public testing::Environment {
  public:
    void SetUp() override { set_manager(new manager_implementation); }
};
// Registration happens during static initialization, so it precedes RUN_ALL_TESTS, which runs
// SetUp before the first test. GoogleTest takes ownership of the environment object.
const testing::Environment* const installed =
    testing::AddGlobalTestEnvironment(new process_manager);

// ---- definition key ----------------------------------------------------------------

TEST(metrics_stats, definition_key_uses_murmur64a) {
    const struct {
        const char* name;
        uint32_t kind;
        int32_t min, max;
    } cases[] = {
        {"m", 1, 0, 10},
        {"metric.errors", 2, 1, 3},
        {"_vask.enc.rec_bytes", 5, 0, INT_MAX},
        {"desktop.events", 2, 1, 2},
        {"a.name.of.sixteen", 12, -7, 2000},
        {"_vask.dec.render_times", 11, INT_MIN, -1},
    };
    for (const auto& c : cases) {
        stats_definition d;
        d.name = make_text_view(c.name);
        d.kind = c.kind;
        d.min = c.min;
        d.max = c.max;
        // The reference hash is libstdc++'s own byte hash with the seed that std::hash uses, so
        // the expected value does not come from the code under test.
        const uint64_t h = std::_Hash_bytes(c.name, std::strlen(c.name), 0xc70f6907);
        // The limits are widened with their sign before the shift: min -7 contributes -28 as 64
        // bits, with all the upper bits set. For {"m", 1, 0, 10} the hash is combined with 2, 0
        // and 80.
        const uint64_t expected = h ^ (uint64_t{c.kind} * 2) ^
                                  (static_cast<uint64_t>(int64_t{c.min}) << 2) ^
                                  (static_cast<uint64_t>(int64_t{c.max}) << 3);
        EXPECT_EQ(definition_key(&d), expected) << c.name;
    }
    // Key 0 stands for "no valid definition": an unnamed one, a null pointer, and one whose size
    // field is wrong even though it has a name.
    stats_definition empty;
    EXPECT_EQ(definition_key(&empty), 0u);
    EXPECT_EQ(definition_key(nullptr), 0u);
    stats_definition small;
    small.name = make_text_view("x");
    small.size = 48;
    EXPECT_EQ(definition_key(&small), 0u);
}

// ---- statistics -------------------------------------------------------------------

stats_definition def(const char* name, uint32_t kind, int32_t min, int32_t max,
                     uint32_t buckets = 0) {
    // Size and unit keep their defaults. A bucket count of 0 leaves the count to be derived from
    // kind and range, as the accepted cases below show.
    stats_definition d;
    d.name = make_text_view(name);
    d.kind = kind;
    d.min = min;
    d.max = max;
    d.buckets = buckets;
    return d;
}

uint32_t count_in(stats_ifc* s, uint64_t bucket) {
    // Starts at 0 so that a call that writes no count reads as an empty bucket. The null bounds
    // are outputs the caller does not want.
    uint32_t count = 0;
    s->bucket(bucket, nullptr, nullptr, &count);
    return count;
}

TEST(metrics_stats, defining_twice_shares_the_counters) {
    manager_implementation m;
    const stats_definition d = def("shared.twice", kind_count_200, 1, 200);
    stats_ifc* a = m.define(&d, false);
    // The second define returns another object, yet this position must not move: the counters are
    // found again by key rather than allotted anew. Two adds of 5 through one handle then read as
    // total 2 and sum 10 through the other.
    const uint32_t next = m.shared_region().next();
    stats_ifc* b = m.define(&d, false);
    ASSERT_NE(a, b);
    EXPECT_EQ(m.shared_region().next(), next);
    a->add(5, 2);
    uint32_t total = 0;
    uint64_t sum = 0;
    EXPECT_EQ(b->totals(&total, &sum), 50u);
    EXPECT_EQ(total, 2u);
    EXPECT_EQ(sum, 10u);
    EXPECT_EQ(std::string(b->definition()->unit.text), "count");
}

TEST(metrics_stats, buckets_by_kind) {
    manager_implementation m;
    // Bucket 0 takes what lies below the range, and for enums also what lies above it. A linear
    // range has one bucket per value plus one at each end, so in 0 to 10 the value 10 lands in 10
    // - 0 + 1 = 11 and 11 in the last, 12. The order of rows matters, because rows 0 and 8 are
    // used again below.
    const struct {
        stats_definition d;
        int32_t value;
        uint32_t bucket;
    } cases[] = {
        {def("e", kind_enum, 1, 13), 0, 0},
        {def("e", kind_enum, 1, 13), 14, 0},
        {def("e", kind_enum, 1, 13), -1, 0},
        {def("e", kind_enum, 1, 13), 13, 13},
        {def("l", kind_count_2000, 2, 2000), 1, 0},
        {def("l", kind_count_2000, 2, 2000), 2, 1},
        {def("l", kind_count_2000, 2, 2000), 2000, 49},
        {def("l", kind_count_2000, 2, 2000), 5000, 49},
        {def("n", kind_linear, 0, 10), -5, 0},
        {def("n", kind_linear, 0, 10), 0, 1},
        {def("n", kind_linear, 0, 10), 10, 11},
        {def("n", kind_linear, 0, 10), 11, 12},
        {def("b", kind_bool, 0, 1), 0, 0},
        {def("b", kind_bool, 0, 1), 7, 1},
        {def("s", kind_event, 0, 0), 99, 0},
    };
    for (const auto& c : cases) {
        stats_ifc* s = m.define(&c.d, false);
        ASSERT_NE(s, dummy_statistic()) << c.d.name.text;
        // Rows with equal definitions share counters within this manager, so only the difference
        // is meaningful: the third enum row already finds 2 in bucket 0.
        const uint32_t before = count_in(s, c.bucket);
        s->add(c.value, 1);
        EXPECT_EQ(count_in(s, c.bucket), before + 1) << c.d.name.text << " " << c.value;
    }
    // Defining row 0 again reaches the counters filled by the four enum rows. Sum starts at 1 so
    // that the 0 must really have been written.
    stats_ifc* e = m.define(&cases[0].d, false);
    uint32_t total = 0;
    uint64_t sum = 1;
    EXPECT_EQ(e->totals(&total, &sum), 14u);
    EXPECT_EQ(total, 4u);
    EXPECT_EQ(sum, 0u); // enums count no sum

    uint32_t low = 0, high = 0;
    stats_ifc* n = m.define(&cases[8].d, false);
    // The upper bound is exclusive, as bucket 1 covers 0 up to 1. The last bucket is open-ended
    // and reports the largest int32_t, and index 13 is past the 13 buckets.
    ASSERT_TRUE(n->bucket(12, &low, &high, nullptr));
    EXPECT_EQ(low, 11u);
    EXPECT_EQ(high, 0x7fffffffu);
    ASSERT_TRUE(n->bucket(1, &low, &high, nullptr));
    EXPECT_EQ(low, 0u);
    EXPECT_EQ(high, 1u);
    EXPECT_FALSE(n->bucket(13, &low, &high, nullptr));
}

TEST(metrics_stats, log_boundaries) {
    manager_implementation m;
    // Collects each bucket's lower bound, then the last upper bound, so 50 buckets give 51
    // entries. It relies on the failing call that ends the loop leaving high as the last bucket
    // set it.
    auto boundaries = [&](uint32_t kind) {
        stats_ifc* s = define_typed(&m, kind, "log.bounds");
        std::vector<uint32_t> b;
        uint32_t low = 0, high = 0;
        for (uint64_t i = 0; s->bucket(i, &low, &high, nullptr); ++i)
            b.push_back(low);
        b.push_back(high);
        return b;
    };
    const std::vector<uint32_t> small = boundaries(kind_count_200);
    ASSERT_EQ(small.size(), 51u);
    EXPECT_EQ(std::vector<uint32_t>(small.begin(), small.begin() + 5),
              (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    // The last bucket begins at the range's maximum, 200, which is why larger values share it with
    // the maximum itself.
    EXPECT_EQ(std::vector<uint32_t>(small.end() - 4, small.end()),
              (std::vector<uint32_t>{171, 185, 200, 0x7fffffff}));
    const std::vector<uint32_t> wide = boundaries(kind_us_200000);
    EXPECT_EQ(std::vector<uint32_t>(wide.begin(), wide.begin() + 6),
              (std::vector<uint32_t>{0, 10, 12, 15, 18, 22}));
    EXPECT_EQ(wide[49], 200000u);
}

TEST(metrics_stats, refused_definitions_give_the_dummy) {
    // The refusing manager below is a local one, but the errors are counted in the process
    // manager. The counts are taken first because other tests may have added to them.
    stats_ifc* errors = get_manager()->get_or_create(
        "metric.errors", [](const char* name) { return define_enum(get_manager(), name, 3); });
    ASSERT_NE(errors, dummy_statistic());
    const uint32_t unknown_kind = count_in(errors, 2), bad_count = count_in(errors, 3);

    manager_implementation m;
    stats_definition wrong_size = def("x", kind_bool, 0, 1);
    wrong_size.size = 48;
    // Each row is meant to break one rule. Linear needs max - min + 3 buckets and at most 50 are
    // allowed: 0 to 48 needs 51, while 0 to 10 needs 13 and so contradicts an explicit 50. An enum
    // needs max + 1, far too many for INT_MAX.
    const struct {
        const char* why;
        stats_definition d;
    } refused[] = {
        {"size", wrong_size},
        {"empty name", def("", kind_bool, 0, 1)},
        {"enum min", def("x", kind_enum, 0, 3)},
        {"51 buckets", def("x", kind_event, 0, 0, 51)},
        {"linear preset over 50", def("x", kind_linear, 0, 48)},
        // max - min + 3 wraps to 2 in 32 bits.
        {"linear extreme range", def("x", kind_linear, INT_MIN, INT_MAX)},
        {"enum extreme range", def("x", kind_enum, 1, INT_MAX)},
        {"linear count mismatch", def("x", kind_linear, 0, 10, 50)},
        {"linear single value", def("x", kind_linear, 5, 5)},
        {"kind 0", def("x", 0, 0, 0, 1)},
        {"kind 13", def("x", 13, 0, 0, 1)},
        {"event with 2 buckets", def("x", kind_event, 0, 0, 2)},
    };
    for (const auto& r : refused)
        EXPECT_EQ(m.define(&r.d, false), dummy_statistic()) << r.why;
    EXPECT_EQ(m.define(nullptr, false), dummy_statistic());
    // Thirteen refusals raise these two buckets by just one each, so counting further kinds of
    // refusal here would break the test.
    EXPECT_EQ(count_in(errors, 2), unknown_kind + 1);
    EXPECT_EQ(count_in(errors, 3), bad_count + 1);

    // The largest linear range that still fits: 47 - 0 + 3 = 50.
    const stats_definition widest = def("x", kind_linear, 0, 47);
    stats_ifc* s = m.define(&widest, false);
    ASSERT_NE(s, dummy_statistic());
    EXPECT_EQ(s->totals(nullptr, nullptr), 50u);
}

// A manager that answers every definition with one fixed statistic.
class fixed_manager final : public stats_ifc_manager_2 {
  public:
    // The answer is borrowed, so the manager that made it has to outlive this object.
    explicit fixed_manager(stats_ifc* answer) : answer_(answer) {}
    int defines = 0;
    int32_t version() override { return 2; }
    uint64_t definition_key(const stats_definition* d) override {
        // Uses the real key function, so a mismatch comes from the fixed answer and not from a
        // differing key scheme.
        return tarq::metric::definition_key(d);
    }
    stats_ifc* define(const stats_definition*, bool) override {
        ++defines;
        return answer_;
    }
    stats_ifc* get_or_create(const char*, stats_factory) override { return nullptr; }
    stats_ifc* get(uint64_t) override { return nullptr; }
    bool share_handle(uint64_t*, uint32_t*) override { return false; }
    void refresh() override {}

  private:
    stats_ifc* answer_;
};

TEST(metrics_stats, lookup_checks_kind_and_key) {
    manager_implementation m;
    const stats_definition flag_like = def("same.name", kind_bool, 0, 1);
    fixed_manager host(m.define(&flag_like, false));

    EXPECT_NE(define_typed(&host, kind_bool, "same.name"), dummy_statistic());
    // The manager hands back the boolean statistic whatever is asked, so the lookup itself has to
    // notice the wrong kind here and, for the range 0 to 2, the differing key.
    EXPECT_EQ(define_typed(&host, kind_num, "same.name"), dummy_statistic());
    const stats_definition other_range = def("same.name", kind_bool, 0, 2);
    EXPECT_EQ(lookup_or_define(&host, &other_range, false), dummy_statistic());
    EXPECT_EQ(host.defines, 3);

    // These are turned down before the manager is asked, which is why the number of defines stays
    // at 3.
    EXPECT_EQ(define_typed(&host, kind_event, "x"), dummy_statistic());
    EXPECT_EQ(define_typed(&host, 13, "x"), dummy_statistic());
    EXPECT_EQ(host.defines, 3);
}

int g_factory_calls = 0;
stats_ifc* counting_factory(const char* name) {
    ++g_factory_calls;
    // Defines in the process manager, not in the test's own. The local manager only records the
    // returned pointer under the name.
    return define_typed(get_manager(), kind_ms, name);
}

TEST(metrics_stats, get_or_create_and_get) {
    manager_implementation m;
    // Reset here so that repeated runs in one process start from 0.
    g_factory_calls = 0;
    // Without a factory an absent name gives null and takes up no index: "first" still gets index
    // 0 afterwards.
    EXPECT_EQ(m.get_or_create("absent", nullptr), nullptr);
    stats_ifc* a = m.get_or_create("first", counting_factory);
    stats_ifc* b = m.get_or_create("second", counting_factory);
    EXPECT_EQ(m.get_or_create("first", counting_factory), a);
    EXPECT_EQ(g_factory_calls, 2);
    EXPECT_EQ(m.get(0), a);
    EXPECT_EQ(m.get(1), b);
    EXPECT_EQ(m.get(2), nullptr);
}

TEST(metrics_stats, snapshots) {
    manager_implementation m;
    const stats_definition d = def("snap", kind_enum, 1, 13);
    stats_ifc* s = m.define(&d, false);
    s->add(13, 2);
    stats_snapshot* snap = s->snapshot();
    ASSERT_NE(snap, nullptr);
    EXPECT_EQ(snap->n, 14u);
    EXPECT_EQ(snap->total, 2u);
    EXPECT_EQ(snap->counts[13], 2u);
    s->add(1, 1);
    // Refills the caller's snapshot in place, bringing the total from 2 to 3.
    s->update_snapshot(snap);
    EXPECT_EQ(snap->counts[1], 1u);

    const stats_definition b = def("snap.bool", kind_bool, 0, 1);
    m.define(&b, false)->update_snapshot(snap); // made for 14 buckets: left alone
    EXPECT_EQ(snap->total, 3u);
    // The caller owns the snapshot and releases it with free, not delete.
    std::free(snap);
    EXPECT_EQ(dummy_statistic()->snapshot(), nullptr);
}

} // namespace
