// Every flag that the product's flags headers declare is declared as often as
// the library's declaration list says, is a row of the compiled-in table text
// for text, and has the declared default of that list (the table, not the
// declaration, gives the default). A program of its own: the declarations wait on the pending list
// until this test binds them.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "codec/common/flags.h"
#include "daemon/flags.h"
#include "desktop_plugin/flags.h"
#include "flags/tests/declared_flags.h"
#include "foundation/flag/registry.h"
#include "linux/flags.h"

namespace {

// Notes each declaration and hands it to the table registry.
class recording_module final : public flag::init_item_api {
  public:
    explicit recording_module(flag::init_item_api& inner) : inner_(inner) {}
    flag::item_api* get(const char* name) override { return inner_.get(name); }
    flag::item_api* add(bool is_static, const char* tag, const char* name, bool dflt) override {
        return inner_.add(is_static, tag, name, dflt);
    }
    flag::item_api* declare(const char* name, bool dflt) override {
        declared.emplace_back(name, dflt);
        return inner_.declare(name, dflt);
    }
    flag::item_api* declare_referenced(bool is_static, const char* name, bool dflt) override {
        declared.emplace_back(name, dflt);
        return inner_.declare_referenced(is_static, name, dflt);
    }
    void for_each(void* context, flag::item_callback callback) override {
        inner_.for_each(context, callback);
    }
    void store(const char* name, flag::item_api* item) override { inner_.store(name, item); }
    flag::item_api* add_removed(const char* name) override { return inner_.add_removed(name); }
    void for_each_removed(void* context, flag::item_callback callback) override {
        inner_.for_each_removed(context, callback);
    }
    void for_each_note(void* context, flag::note_callback callback) override {
        inner_.for_each_note(context, callback);
    }

    std::vector<std::pair<std::string, bool>> declared;

  private:
    flag::init_item_api& inner_;
};

TEST(declared_flags, each_is_declared_as_listed_as_a_table_row) {
    flag::init_item_api_impl table(std::make_unique<flag::memory_storage>());
    flag::register_known_flags(&table);
    // Rows as the table has them, before any declaration can add one.
    std::vector<std::string> rows;
    table.for_each(&rows, [](void* context, const char* name, flag::item_api*) {
        static_cast<decltype(rows)*>(context)->emplace_back(name);
    });
    flag::init_item_api_impl bound_table(std::make_unique<flag::memory_storage>());
    recording_module bound(bound_table);
    flag::bind_pending_items(&bound);
    ASSERT_FALSE(bound.declared.empty());
    for (const auto& [name, dflt] : bound.declared) {
        SCOPED_TRACE(name);
        EXPECT_NE(std::find(rows.begin(), rows.end(), name), rows.end());
        const auto* listed = std::find_if(std::begin(flag::testing::declared_flags),
                                          std::end(flag::testing::declared_flags),
                                          [&](const auto& f) { return f.text == name; });
        ASSERT_NE(listed, std::end(flag::testing::declared_flags));
        EXPECT_EQ(listed->declared_default, dflt);
        EXPECT_EQ(std::count_if(bound.declared.begin(), bound.declared.end(),
                                [&](const auto& d) { return d.first == name; }),
                  listed->declarations);
    }
}

} // namespace
