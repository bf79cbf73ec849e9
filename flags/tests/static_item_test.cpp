// Declared items in a process without a host: the first test builds the local
// registry (nothing stored) and binds every pending item to it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "flags/tests/stub_module.h"
#include "foundation/flag/registry.h"
#include "foundation/flag/static_item.h"
#include "foundation/flag/testing/scoped_flag.h"

namespace {

constexpr const char* log_text = "2024-02-15 LIB-1435 use constexpr verbose logs";
constexpr const char* latin1_text = "2021-11-08 LIB-1215 fix strip non latin1 depr";
constexpr const char* untabled_on_text = "2030-02-02 LIB-9001 declared only in a test";
constexpr const char* untabled_off_text = "2030-02-02 LIB-9002 declared only in a test";
constexpr const char* removed_text = "2017-03-16 PELMORA-1003 initial flag registry";

// Declared like any source file declares its flags.
const flag::static_item log_flag(log_text, false);
const flag::static_item latin1(latin1_text, true);
const flag::static_item untabled_on(untabled_on_text, true);
const flag::static_item untabled_on_again(untabled_on_text, true);
const flag::static_item untabled_off(untabled_off_text, false);
const flag::static_item removed(removed_text, false);

flag::init_item_api_impl* local_registry() {
    return dynamic_cast<flag::init_item_api_impl*>(flag::bootstrap_api());
}

// A module that only counts the declarations it is asked for.
class counting_module final : public flag::testing::stub_module {
  public:
    int declared = 0;
    flag::item_api* declare(const char*, bool) override {
        ++declared;
        return nullptr;
    }
};

TEST(static_item, first_test_builds_and_binds_the_local_registry) {
    EXPECT_TRUE(log_flag.enabled()); // the table's default wins over the declaration's
    flag::init_item_api_impl* registry = local_registry();
    ASSERT_NE(registry, nullptr);
    EXPECT_EQ(flag::get_module(), registry);
    EXPECT_EQ(flag::bootstrap_api(), registry);

    // Nothing is left pending.
    counting_module other;
    flag::bind_pending_items(&other);
    EXPECT_EQ(other.declared, 0);
}

TEST(static_item, values_follow_the_table_then_the_declaration) {
    EXPECT_TRUE(log_flag.enabled());
    EXPECT_FALSE(latin1.enabled()); // declared on, off in the table
    EXPECT_TRUE(untabled_on.enabled());
    EXPECT_FALSE(untabled_off.enabled());
    EXPECT_TRUE(removed.enabled());

    // Two declarations of one flag share its item.
    EXPECT_EQ(local_registry()->get(untabled_on_text)->use_count(), 2u);
}

TEST(scoped_flag, forces_both_branches_and_restores) {
    {
        flag::testing::scoped_flag off(log_text, false);
        EXPECT_FALSE(log_flag.enabled());
        {
            flag::testing::scoped_flag on(log_text, true);
            EXPECT_TRUE(log_flag.enabled());
        }
        EXPECT_FALSE(log_flag.enabled());
        flag::testing::scoped_flag removed_off(removed_text, false);
        EXPECT_FALSE(removed.enabled());
        flag::testing::scoped_flag latin1_on(latin1_text, true);
        EXPECT_TRUE(latin1.enabled());
    }
    EXPECT_TRUE(log_flag.enabled());
    EXPECT_TRUE(removed.enabled());
    EXPECT_FALSE(latin1.enabled());
    EXPECT_TRUE(local_registry()->get(log_text)->is_unset()); // nothing was stored

    // A flag that nothing declared yet.
    const char* fresh = "2030-04-04 LIB-9003 forced before any declaration";
    flag::testing::scoped_flag on(fresh, true);
    EXPECT_TRUE(local_registry()->get(fresh)->value());
}

// Tests read the item while another thread changes its stored value.
TEST(static_item, tests_race_with_set) {
    constexpr int readers = 8;
    constexpr int reads = 20000;
    flag::item_api* item = local_registry()->get(untabled_off_text);
    std::atomic<bool> go{false};
    std::atomic<int> seen_on{0}, seen_off{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < readers; ++t)
        threads.emplace_back([&] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < reads; ++i)
                (untabled_off.enabled() ? seen_on : seen_off)++;
        });
    go = true;
    for (int i = 0; i < 200; ++i)
        item->set(false, i % 2 == 0);
    for (auto& t : threads)
        t.join();
    item->set(true, false);
    EXPECT_EQ(seen_on + seen_off, readers * reads);
    EXPECT_FALSE(untabled_off.enabled());
}

} // namespace
