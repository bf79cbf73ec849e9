#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "flags/metrics/stats.h"
#include "flags/tests/declared_flags.h"
#include "foundation/flag/item_api.h"
#include "host/stand_in_host.h"

namespace {

// The plug-in starts once per process; each case loads a copy of its own.
std::string fresh_plugin() {
    // The process id keeps test processes apart and the counter keeps the copies within one
    // process apart: the second call in process 4242 yields /tmp/screenrelay_4242_2.so.
    static int n = 0;
    const std::string path =
        "/tmp/screenrelay_" + std::to_string(getpid()) + "_" + std::to_string(++n) + ".so";
    std::ifstream src(SCREENRELAY_SO, std::ios::binary);
    std::ofstream dst(path, std::ios::binary);
    // Both streams close when the function returns, so the copy is flushed to disk before the
    // caller loads it.
    dst << src.rdbuf();
    return path;
}

// One load's result code, with what was written to stderr while it ran.
struct loaded {
    int result;
    std::string error_output;
};

// A negative result fails the test with the host's error text; 0 and 1 are both handed back for
// the case to judge. The file can be unlinked at once because a mapped library outlives its name.
loaded load_copy(host::stand_in_host& h) {
    const std::string path = fresh_plugin();
    testing::internal::CaptureStderr();
    std::string error;
    const int r = h.load(path, &error);
    std::string err = testing::internal::GetCapturedStderr();
    unlink(path.c_str());
    EXPECT_GE(r, 0) << error;
    return {r, err};
}

// Matches a substring, so a caller need not know what else the line holds.
bool has_line(const std::vector<std::string>& lines, const std::string& needle) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& l) { return l.find(needle) != std::string::npos; });
}

// The rows sit on both sides of two limits: 15 is refused and 16 is accepted, and 23 leaves the
// registry alone while 24 asks for it once.
TEST(HostStartUp, ByTableVersion) {
    struct {
        int32_t version;
        int result;
        int registry_calls;
        bool host_log;
    } rows[] = {
        {15, 1, 0, false},
        {16, 0, 0, true},
        {23, 0, 0, true},
        {24, 0, 1, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.version);
        host::host_options o;
        o.table_version = r.version;
        host::stand_in_host h(o);
        const loaded l = load_copy(h);
        EXPECT_EQ(l.result, r.result);
        EXPECT_EQ(h.calls().get_registry.load(), r.registry_calls);
        EXPECT_EQ(h.calls().install_crash_handler.load(), 0); // only the daemon installs one
        EXPECT_EQ(has_line(h.log_lines(), "metrics: allocated"), r.host_log);
        if (r.result == 0) {
            // Stops the case here when the list is empty, since the next line reads its first
            // entry.
            ASSERT_EQ(h.session_types().size(), 1u);
            EXPECT_EQ(h.session_types()[0].name, "desktop");
            EXPECT_EQ(h.counters().count("vask_input_proxy_obj_count"), 1u);
        } else {
            EXPECT_TRUE(h.session_types().empty());
            // The text names version 15 outright, which works because that is the only refused
            // row; another refused version would need its own text.
            EXPECT_NE(l.error_output.find("tarq::init: invalid api provided (want=16, got=15)"),
                      std::string::npos)
                << l.error_output;
        }
    }
}

// Uses one path for both loads instead of load_copy, whose new copy each time would start afresh.
// The file stays until the second load is done, and the refused start must not add a second
// session type.
TEST(HostStartUp, SecondStartUpFails) {
    host::stand_in_host h;
    const std::string path = fresh_plugin();
    EXPECT_EQ(h.load(path), 0);
    EXPECT_EQ(h.load(path), 1); // same library: "tarq-rpt already initialized"
    EXPECT_EQ(h.session_types().size(), 1u);
    unlink(path.c_str());
}

TEST(HostStartUp, NullLogWriterKeepsBuiltInLogging) {
    host::host_options o;
    o.log_writer = false;
    host::stand_in_host h(o);
    EXPECT_EQ(load_copy(h).result, 0);
    EXPECT_TRUE(h.log_lines().empty());
    EXPECT_EQ(h.calls().log_writer.load(), 0);
}

// A host flag module that records the declarations of the plug-in's flags.
class recording_module final : public flag::init_item_api {
  public:
    // A repeated declaration raises the count and overwrites the default, so dflt is the one heard
    // last.
    struct declaration {
        int count = 0;
        bool dflt = false;
    };
    // Counts both declare and declare_referenced, while the map by name is filled by declare
    // alone.
    std::atomic<int> declared{0};
    flag::item_api* get(const char*) override { return nullptr; }
    flag::item_api* add(bool, const char*, const char*, bool) override { return nullptr; }
    flag::item_api* declare(const char* name, bool dflt) override {
        ++declared;
        std::lock_guard<std::mutex> hold(lock_);
        declaration& d = by_name_[name];
        ++d.count;
        d.dflt = dflt;
        return nullptr;
    }
    flag::item_api* declare_referenced(bool, const char*, bool) override {
        ++declared;
        return nullptr;
    }
    void for_each(void*, flag::item_callback) override {}
    void store(const char*, flag::item_api*) override {}
    flag::item_api* add_removed(const char*) override { return nullptr; }
    void for_each_removed(void*, flag::item_callback) override {}
    void for_each_note(void*, flag::note_callback) override {}

    // Hands out a copy made under the lock, so a test can erase entries from it without touching
    // the record.
    std::map<std::string, declaration> by_name() const {
        std::lock_guard<std::mutex> hold(lock_);
        return by_name_;
    }

  private:
    mutable std::mutex lock_;
    std::map<std::string, declaration> by_name_;
};

// Knows the single name "desktop" and answers null to others. Only the last name asked for is
// kept.
class named_modules final : public flag::flag_api_ifc {
  public:
    explicit named_modules(flag::init_item_api* desktop) : desktop_(desktop) {}
    void unused_slot_0() override {}
    flag::init_item_api* module(const char* name) override {
        // A null name becomes an empty string, because a std::string cannot be assigned from a
        // null pointer.
        asked = name ? name : "";
        return asked == "desktop" ? desktop_ : nullptr;
    }
    std::string asked;

  private:
    flag::init_item_api* desktop_;
};

// Gives null or zero for every definition and handle; the case needs only an interface that is
// present and reports version 2.
class host_metrics final : public tarq::metric::stats_ifc_manager_2 {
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

TEST(HostStartUp, HostFlagModuleAndMetricsAreTaken) {
    // Static storage keeps these objects alive until the process ends, whatever pointers the
    // loaded plug-in still holds.
    static recording_module default_module, desktop_module;
    static named_modules named(&desktop_module);
    static host_metrics metrics;
    host::stand_in_host h;
    h.set_flag_api(&default_module);
    h.offer_interface("tarq_flag_api", &named);
    h.offer_interface("metrics_ifc", &metrics);
    EXPECT_EQ(load_copy(h).result, 0);
    EXPECT_EQ(named.asked, "desktop");
    EXPECT_GT(desktop_module.declared.load(), 0);
    // Both modules were on offer, so zero here shows that the named one is used in place of the
    // default one, not beside it.
    EXPECT_EQ(default_module.declared.load(), 0);
    const auto queried = h.queried_interfaces();
    EXPECT_NE(std::find(queried.begin(), queried.end(), "metrics_ifc"), queried.end());
    EXPECT_FALSE(has_line(h.log_lines(), "metrics: allocated")); // no local region
}

// What the host hears at start-up: every flag of the library's list, with its
// declared default, once per source file that declares it, and nothing else.
TEST(HostStartUp, DeclaresTheLibrarysFlagList) {
    static recording_module module;
    host::stand_in_host h;
    h.set_flag_api(&module);
    EXPECT_EQ(load_copy(h).result, 0);
    std::map<std::string, recording_module::declaration> heard = module.by_name();
    int listed_declarations = 0;
    // Each flag found is erased from the copy, so whatever remains after the loop was declared
    // without being listed.
    for (const auto& f : flag::testing::declared_flags) {
        SCOPED_TRACE(f.text);
        listed_declarations += f.declarations;
        auto it = heard.find(f.text);
        ASSERT_NE(it, heard.end());
        EXPECT_EQ(it->second.count, f.declarations);
        EXPECT_EQ(it->second.dflt, f.declared_default);
        heard.erase(it);
    }
    for (const auto& [name, d] : heard)
        ADD_FAILURE() << "not on the list: " << name;
    // 84 names with 103 declarations means 19 are repeats from further source files. Adding a
    // flag, or declaring one in another file, changes these numbers.
    EXPECT_EQ(std::size(flag::testing::declared_flags), 84u);
    EXPECT_EQ(listed_declarations, 103);
    // The counts by name already add up to 103, so an equal total also shows that no flag came
    // through declare_referenced.
    EXPECT_EQ(module.declared.load(), 103);
}

// With interface version 8 the offered "tarq_flag_api" is not even queried, and the flags go to
// the default module, the reverse of the case where the named module is taken.
TEST(HostStartUp, OldInterfaceVersionAsksForNoNamedInterface) {
    static recording_module default_module;
    static named_modules named(nullptr);
    host::host_options o;
    o.interface_version = 8;
    host::stand_in_host h(o);
    h.set_flag_api(&default_module);
    h.offer_interface("tarq_flag_api", &named);
    EXPECT_EQ(load_copy(h).result, 0);
    EXPECT_TRUE(h.queried_interfaces().empty());
    EXPECT_GT(default_module.declared.load(), 0);
}

} // namespace
