// Start-up with a host: each scenario runs in a fresh child process, since
// the flag bootstrap happens once per process. The parent never touches the
// flag or metrics state.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "flags/metrics/manager_implementation.h"
#include "flags/startup.h"
#include "flags/tests/stub_module.h"
#include "foundation/abi/runtime.h"
#include "foundation/flag/static_item.h"

namespace {

using tarq::metric::stats_ifc_manager_2;

constexpr const char* first_text = "2030-05-04 LIB-9199 declared first here";
constexpr const char* foundation_text = "2024-02-15 LIB-1435 use constexpr verbose logs";
constexpr const char* second_text = "2024-05-17 PELMORA-6616 wayland streaming";
constexpr const char* third_text = "2030-05-05 LIB-9200 known only to the host";

// Objects at namespace scope in one file are built from top to bottom, and check_host_decides
// relies on this order. With the defaults false, false and true, the host's reversed answers are
// on, on and off.
const flag::static_item first(first_text, false);
const flag::static_item second(second_text, false);
const flag::static_item third(third_text, true);

// Becomes the exit code of the child process, so 0 means that every check passed. A gtest
// expectation failing in the child would not reach the parent.
int failures = 0;
// Reports and carries on, so later checks must cope with an earlier failure. The do-while makes it
// one statement, which the unbraced loops below need.
#define CHECK(condition)                                                                           \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "line %d: %s\n", __LINE__, #condition);                           \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

// The value is fixed at construction and set does nothing, so a flag's state can only come from
// the host's choice.
class host_item final : public flag::item_api {
  public:
    explicit host_item(bool on) : on_(on) {}
    int32_t version() override { return 2; }
    bool value() override { return on_; }
    bool is_unset() override { return true; }
    void set(bool, bool) override {}
    const char* tag() override { return nullptr; }
    uint32_t use_count() override { return 0; }
    bool referenced() override { return false; }
    bool default_value() override { return on_; }

  private:
    bool on_;
};

// The host decides: the reverse of each declared default, and nothing for
// names that were never declared.
class host_module final : public flag::testing::stub_module {
  public:
    struct declaration {
        std::string name;
        // Comparing this pointer later shows whether the metrics manager was installed before or
        // after the flags were bound.
        stats_ifc_manager_2* metrics; // the metrics manager current at binding
    };
    std::vector<declaration> declared;

    flag::item_api* get(const char* name) override {
        auto it = items_.find(name);
        return it == items_.end() ? nullptr : &it->second;
    }
    flag::item_api* declare(const char* name, bool dflt) override {
        declared.push_back({name, tarq::metric::get_manager()});
        // try_emplace keeps the first item when a name is declared twice, and std::map never moves
        // its elements, so pointers already handed out stay valid as more names arrive.
        return &items_.try_emplace(name, !dflt).first->second;
    }

    // Position of a name in the declaration order, or -1.
    int position(const char* name) const {
        for (std::size_t i = 0; i < declared.size(); ++i)
            if (declared[i].name == name) return static_cast<int>(i);
        return -1;
    }

  private:
    std::map<std::string, host_item> items_;
};

class host_flag_api final : public flag::flag_api_ifc {
  public:
    explicit host_flag_api(flag::init_item_api* desktop) : desktop_(desktop) {}
    std::vector<std::string> asked;
    void unused_slot_0() override {}
    flag::init_item_api* module(const char* name) override {
        // Recorded before the answer, so names the host does not know are listed too.
        asked.push_back(name);
        return std::strcmp(name, "desktop") == 0 ? desktop_ : nullptr;
    }

  private:
    flag::init_item_api* desktop_;
};

// Serves only as an address to compare with: it defines nothing and returns null.
class host_metrics final : public stats_ifc_manager_2 {
  public:
    int32_t version() override { return 2; }
    uint64_t definition_key(const tarq::metric::stats_definition*) override { return 0; }
    tarq::metric::stats_ifc* define(const tarq::metric::stats_definition*, bool) override {
        return nullptr;
    }
    tarq::metric::stats_ifc* get_or_create(const char*, tarq::metric::stats_factory) override {
        return nullptr;
    }
    tarq::metric::stats_ifc* get(uint64_t) override { return nullptr; }
    bool share_handle(uint64_t*, uint32_t*) override { return false; }
    void refresh() override {}
};

// Shared by both scenarios and valid only after start_flags_and_metrics, since it expects the
// bindings to be complete.
void check_host_decides(host_module& module) {
    // Items were bound in the reverse order of their construction.
    CHECK(module.position(third_text) >= 0);
    CHECK(module.position(third_text) < module.position(second_text));
    CHECK(module.position(second_text) < module.position(first_text));
    CHECK(module.position(foundation_text) >= 0); // the foundation's own declaration
    // Each result is the reverse of the declared default, which proves that the host's item is
    // used.
    CHECK(first.enabled());
    CHECK(second.enabled());
    CHECK(!third.enabled());
    CHECK(flag::bootstrap_api() == &module);

    // A second bootstrap binds nothing; a later module pointer changes nothing.
    const std::size_t bound = module.declared.size();
    host_module later;
    // The bootstrap must still return the first module, and the count taken above must not grow.
    flag::set_module(&later);
    CHECK(flag::bootstrap_api() == &module);
    CHECK(module.declared.size() == bound);

    // Declared after the bootstrap and unknown to the host: its own default.
    static const flag::static_item late("2030-05-06 LIB-9201 declared after start-up", true);
    CHECK(late.enabled());
}

int host_metrics_first() {
    host_module default_module, desktop;
    host_flag_api api(&desktop);
    // The host's module wins when the host knows the name; an unknown name or a missing host
    // interface gives the default module.
    CHECK(flag::choose_host_module(&default_module, &api, "desktop") == &desktop);
    CHECK(flag::choose_host_module(&default_module, &api, "file_transfer") == &default_module);
    CHECK(flag::choose_host_module(&default_module, nullptr, "desktop") == &default_module);
    // Two entries for three calls: the one without an interface had nobody to ask.
    CHECK(api.asked == (std::vector<std::string>{"desktop", "file_transfer"}));

    // Without tarq::init, whose crash handler would test a flag first.
    host_metrics metrics;
    flag::prepare_flags(flag::choose_host_module(&default_module, &api, "desktop"));
    flag::start_flags_and_metrics(&metrics);

    // The module that was not chosen must see no declaration at all.
    CHECK(default_module.declared.empty());
    // Each binding already saw the host's manager, so it was installed before the bootstrap ran.
    for (const auto& d : desktop.declared)
        CHECK(d.metrics == &metrics);
    CHECK(tarq::metric::get_manager() == &metrics);
    check_host_decides(desktop);
    return failures;
}

int local_metrics_after_the_bootstrap() {
    // Before start-up every definition yields the dummy statistic.
    stats_ifc_manager_2* fallback = tarq::metric::get_manager();
    tarq::metric::stats_ifc* s = tarq::metric::define_enum(fallback, "test.enum", 3);
    CHECK(s == tarq::metric::dummy_statistic());
    // The null factory also shows that the fallback manager does not call it.
    CHECK(fallback->get_or_create("test.enum", nullptr) == tarq::metric::dummy_statistic());
    s->add(1, 1);
    // Both start at 7 so that the zeros below must have been written by the dummy, whose bucket
    // count is 1.
    uint32_t total = 7;
    uint64_t sum = 7;
    CHECK(s->totals(&total, &sum) == 1 && total == 0 && sum == 0);
    CHECK(!fallback->share_handle(nullptr, nullptr));

    host_module desktop;
    flag::prepare_flags(&desktop);
    // Comes between the two flag steps because the runtime's start may already test a flag, which
    // needs the module chosen above.
    CHECK(tarq::startup(nullptr));
    flag::start_flags_and_metrics(nullptr);

    // Without this the loop below would pass on an empty list.
    CHECK(!desktop.declared.empty());
    // Here the bindings must have seen the fallback manager, so the local one was installed after
    // the bootstrap.
    for (const auto& d : desktop.declared)
        CHECK(d.metrics == fallback);
    auto* local = dynamic_cast<tarq::metric::manager_implementation*>(tarq::metric::get_manager());
    CHECK(local != nullptr);
    uint64_t handle = 0;
    uint32_t size = 0;
    // CHECK does not stop on failure, so local is tested again before it is used. The expected
    // size, 0x200000, is 2 MiB.
    CHECK(local && local->share_handle(&handle, &size) && handle != 0 && size == 0x200000);
    check_host_decides(desktop);
    return failures;
}

TEST(host_start_up, host_flag_module_and_host_metrics) {
    // The scenario runs inside the child, and the parent sees only its exit code.
    EXPECT_EXIT(std::exit(host_metrics_first()), testing::ExitedWithCode(0), "");
}

TEST(host_start_up, host_flag_module_and_local_metrics) {
    EXPECT_EXIT(std::exit(local_metrics_after_the_bootstrap()), testing::ExitedWithCode(0), "");
}

} // namespace

int main(int argc, char** argv) {
    // The command line is read first, so the death test style set next overrides one given there.
    testing::InitGoogleTest(&argc, argv);
    // Children are forked from a parent that never started the runtime.
    GTEST_FLAG_SET(death_test_style, "fast");
    return RUN_ALL_TESTS();
}
