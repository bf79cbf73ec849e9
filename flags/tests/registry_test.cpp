/*
 * Checks how a flag gets its value from the built-in table, the stored settings and the
 * declarations made in code. A registry is built over a storage, filled by register_known_flags,
 * and then asked through declare, which returns the item to read or set. The first tests keep
 * stored values in memory, where -1 means off; the stored_flags tests put them in files under a
 * temporary configuration folder. Those files must be written before the registry is built, and
 * the table must be loaded before flags are declared.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "flags/reg_storage.h"
#include "flags/tests/declared_flags.h"
#include "foundation/flag/registry.h"
#include "foundation/fs/config_store.h"

namespace {

using flag::item_api;
using flag::testing::declared_flags;

// The tests rely on the state these flags have in the table: the first is marked removed, the next
// two are off by default, without and with a tag, and the last two are on by default. A change to
// those rows breaks the tests that use them.
constexpr const char* removed_flag = "2019-01-21 DUNVEL-288 sign installer packages";
constexpr const char* untagged_off_flag = "2024-05-17 PELMORA-6616 wayland streaming";
constexpr const char* tagged_off_flag = "2023-11-10 PELMORA-6238 send remote keyboard state";
constexpr const char* log_flag = "2024-02-15 LIB-1435 use constexpr verbose logs";
constexpr const char* config_flag = "2023-04-11 LIB-1344 fix get_config_dir_ex on unix";

// A registry filled from the table over stored values kept in memory; the
// storage stays readable through `storage`.
std::unique_ptr<flag::init_item_api_impl> table_registry(std::map<std::string, int32_t> stored = {},
                                                         flag::memory_storage** storage = nullptr) {
    // The plain pointer is taken before ownership moves into the registry, so it stays usable only
    // while that registry lives.
    auto owned = std::make_unique<flag::memory_storage>(std::move(stored));
    if (storage) *storage = owned.get();
    auto registry = std::make_unique<flag::init_item_api_impl>(std::move(owned));
    flag::register_known_flags(registry.get());
    return registry;
}

// The callback can't capture anything, so the map travels through the context pointer. It receives
// the note before the name, and a later note for the same name replaces an earlier one.
std::map<std::string, std::string> notes_by_name(flag::init_item_api* module) {
    std::map<std::string, std::string> notes;
    module->for_each_note(&notes, [](void* context, const char* note, const char* name, item_api*) {
        (*static_cast<std::map<std::string, std::string>*>(context))[name] = note;
    });
    return notes;
}

// Letters become lower case, and each run of other characters becomes one underscore, dropped at
// either end. The two bytes of a UTF-8 letter count as one such run. That literal is split because
// the b after it would otherwise be read as part of the hex escape.
TEST(flag_registry, normalize_name) {
    const struct {
        const char* text;
        const char* key;
    } cases[] = {
        {"2024-02-15 LIB-1435 use constexpr verbose logs",
         "2024_02_15_lib_1435_use_constexpr_verbose_logs"},
        {"  --Mixed, Case!! ", "mixed_case"},
        {"-- a --b", "a_b"},
        {"a\xc3\xa9"
         "b",
         "a_b"},
        {"rfb_key_w", "rfb_key_w"},
        {" -.- ", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(flag::normalize_name(c.text), c.key) << c.text;
}

TEST(flag_registry, nothing_stored_gives_the_table_defaults) {
    auto registry = table_registry();
    int off = 0;
    for (const auto& f : declared_flags) {
        item_api* item = registry->declare(f.text, f.declared_default);
        ASSERT_NE(item, nullptr) << f.text;
        EXPECT_EQ(item->value(), f.table_value) << f.text;
        EXPECT_TRUE(item->is_unset());
        off += !item->value();
    }
    // The number of flags that are off in the table, so switching a row's default means changing
    // it here too.
    EXPECT_EQ(off, 10);
    // A flag that the table lacks takes its declared default.
    EXPECT_TRUE(registry->declare("2030-01-01 LIB-1 not in the table", true)->value());
    EXPECT_FALSE(registry->declare("2030-01-01 LIB-2 not in the table", false)->value());
    // Declarations bound through the registry itself never note a default change.
    EXPECT_TRUE(notes_by_name(registry.get()).empty());
    EXPECT_EQ(registry->get(tagged_off_flag)->tag(), std::string("p1-misc"));
    EXPECT_EQ(registry->get(untagged_off_flag)->tag(), nullptr);
    EXPECT_EQ(registry->get(log_flag)->tag(), std::string("4.4.2332"));
}

TEST(flag_registry, removed_flags_are_on_and_noted_when_declared) {
    // The stored -1 would turn an ordinary flag off; a removed flag has to stay on in spite of it.
    auto registry = table_registry({{flag::normalize_name(removed_flag), -1}});
    int removed = 0;
    registry->for_each_removed(&removed, [](void* n, const char*, item_api* item) {
        ++*static_cast<int*>(n);
        EXPECT_TRUE(item->value());
    });
    EXPECT_GT(removed, 0);
    // Being removed is not noted by itself: the note appears only once code still declares the
    // flag.
    EXPECT_TRUE(notes_by_name(registry.get()).empty());

    item_api* item = registry->declare(removed_flag, false);
    EXPECT_TRUE(item->value());
    EXPECT_EQ(notes_by_name(registry.get())[removed_flag], "already removed");
}

TEST(flag_registry, notes) {
    auto registry = table_registry();
    // Notes made through this view are read back from the registry itself below.
    flag::init_item_api* exe_view = registry->create_api_module("exe");

    // Through a view the default-change note is kept.
    item_api* item = exe_view->declare(tagged_off_flag, true);
    // The table's default wins over the declared true, and the disagreement is what gets noted.
    EXPECT_FALSE(item->value());
    EXPECT_EQ(notes_by_name(registry.get())[tagged_off_flag], "default changed");

    // A tag for an untagged item is noted and not taken.
    item = registry->add(true, "4.4.2332", untagged_off_flag, false);
    EXPECT_EQ(item->tag(), nullptr);
    EXPECT_EQ(notes_by_name(registry.get())[untagged_off_flag], "tag changed");

    // Both in one call: the tag note wins.
    registry->add(true, "4.4.2332", removed_flag, true);
    EXPECT_EQ(notes_by_name(registry.get())[removed_flag], "tag changed");
}

TEST(flag_registry, views_keep_their_own_items) {
    auto registry = table_registry(
        {{flag::normalize_name(log_flag), -1}, {flag::normalize_name(removed_flag), -1}});
    item_api* exe_item = registry->declare(log_flag, false);
    flag::init_item_api* desktop = registry->create_api_module("desktop");

    // get only looks up and leaves the view empty, while declare creates the view's own item.
    EXPECT_EQ(desktop->get(log_flag), nullptr);
    item_api* own = desktop->declare(log_flag, false);
    ASSERT_NE(own, exe_item);
    // The declaration passes false, so a true default can only have come from the other item.
    EXPECT_TRUE(own->default_value());    // the "exe" item's default
    EXPECT_FALSE(own->value());           // and its stored value
    EXPECT_EQ(exe_item->use_count(), 1u); // untouched
    EXPECT_EQ(own->use_count(), 1u);
    EXPECT_EQ(desktop->get(log_flag), own);

    // A removed mark is not copied into a view: the stored value decides there.
    EXPECT_FALSE(desktop->declare(removed_flag, false)->value());
    EXPECT_TRUE(registry->get(removed_flag)->value());

    int listed = 0;
    desktop->for_each(&listed, [](void* n, const char*, item_api*) { ++*static_cast<int*>(n); });
    // Only the two flags declared through this view are listed, not the whole table.
    EXPECT_EQ(listed, 2);

    // A module never used: an empty entry, no item.
    EXPECT_EQ(registry->create_api_module("file_transfer")->get(log_flag), nullptr);
}

TEST(flag_registry, declarations_count_uses_on_one_item) {
    auto registry = table_registry();
    item_api* a = registry->declare(config_flag, false);
    // The second declaration finds the first one's item and adds a use to it, so callers share one
    // value.
    item_api* b = registry->declare(config_flag, false);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->use_count(), 2u);
    EXPECT_EQ(a->version(), 2);
    EXPECT_EQ(registry->version(), 1);
}

TEST(flag_registry, set_writes_and_clears_the_stored_value) {
    flag::memory_storage* storage = nullptr;
    auto registry = table_registry({}, &storage);
    item_api* item = registry->declare(config_flag, false);
    const std::string key = flag::normalize_name(config_flag);

    // The first argument asks to clear the stored value, the second is the value to store. Here
    // false, false stores off, which the storage keeps as -1.
    item->set(false, false);
    EXPECT_FALSE(item->value());
    EXPECT_EQ(storage->values().at(key), -1);
    // When clearing, the second argument has no effect: false is passed, yet the value goes back
    // to the default, which is on.
    item->set(true, false);
    EXPECT_TRUE(item->is_unset());
    EXPECT_TRUE(item->value()); // back to the table's default
    EXPECT_EQ(storage->values().count(key), 0u);
}

TEST(flag_registry, rows_sharing_a_source_entry) {
    flag::init_item_api_impl registry(std::make_unique<flag::memory_storage>());
    registry.add_source("libs/a", "cpp");
    registry.add(true, "4.4.2332", "2024-01-01 LIB-10 one", true);
    registry.add_source("libs/a", "cpp");
    registry.add_source("client/b", "java");
    registry.add(true, "p1-misc", "2024-01-02 LIB-11 two", false);

    // A multimap keeps repeated keys, so the two reports for libs/a can be counted; a map would
    // fold them into one.
    std::multimap<std::string, std::string> sources;
    registry.for_each_source(&sources,
                             [](void* c, const char* name, const char* path, const char* language) {
                                 static_cast<std::multimap<std::string, std::string>*>(c)->emplace(
                                     std::string(path) + "/" + language, name);
                             });
    EXPECT_EQ(sources.count("libs/a/cpp"), 2u);
    EXPECT_EQ(sources.count("client/b/java"), 1u);
}

// Stored values in the configuration store, as files under "Pelmora\flags".
class stored_flags : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/tarq_flags_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        tarq::set_system_config_dir_for_test(dir_ + "/");
        // The folder has to exist before store is called, as opening a file for writing does not
        // create directories.
        std::filesystem::create_directories(folder());
    }
    void TearDown() override {
        // The setting outlives the fixture, so it is reset before its folder is deleted and later
        // tests don't look there.
        tarq::set_system_config_dir_for_test("");
        std::filesystem::remove_all(dir_);
    }
    std::string folder() const { return dir_ + "/Pelmora/flags"; }
    // The file is named by the normalized key, which is how the registry looks it up. The
    // temporary stream closes at the end of the statement, so the text is on disk before a
    // registry is built.
    void store(const char* text, const std::string& value) {
        std::ofstream(folder() + "/" + flag::normalize_name(text)) << value;
    }
    // Each call builds a new registry that starts from the files as they are then, so a second
    // call shows what was really saved.
    std::unique_ptr<flag::init_item_api_impl> registry() {
        auto r = std::make_unique<flag::init_item_api_impl>(
            std::make_unique<flag::reg_storage>("Pelmora\\flags", true));
        flag::register_known_flags(r.get());
        return r;
    }

    std::string dir_;
};

TEST_F(stored_flags, only_the_exact_text_true_is_on) {
    store(log_flag, "true");
    // This flag is on by default, so finding it off below shows that a text other than "true"
    // counts as a stored off and is not ignored.
    store(config_flag, "True");
    store(untagged_off_flag, "true");
    store(tagged_off_flag, "yes");
    store("2020-12-17 LIB-1149 linux glibc in os_version", "false");
    store("2023-09-19 LIB-1388 dll full path", "");
    store(removed_flag, "false");
    auto r = registry();
    EXPECT_FALSE(r->development_mode());
    EXPECT_TRUE(r->declare(log_flag, false)->value());
    EXPECT_FALSE(r->declare(config_flag, false)->value());
    EXPECT_TRUE(r->declare(untagged_off_flag, false)->value());
    EXPECT_FALSE(r->declare(tagged_off_flag, false)->value());
    EXPECT_FALSE(r->declare("2020-12-17 LIB-1149 linux glibc in os_version", false)->value());
    // An empty file counts as nothing stored, so the flag keeps its default, unlike the one
    // holding "false".
    item_api* empty = r->declare("2023-09-19 LIB-1388 dll full path", false);
    EXPECT_TRUE(empty->is_unset());
    EXPECT_TRUE(empty->value());
    EXPECT_TRUE(r->declare(removed_flag, false)->value());
}

TEST_F(stored_flags, set_writes_the_file) {
    auto r = registry();
    // This flag is off by default, so a stored "true" can only come from the set call below.
    item_api* item = r->declare(untagged_off_flag, false);
    const std::string file = folder() + "/" + flag::normalize_name(untagged_off_flag);
    item->set(false, true);
    const std::string key = "Pelmora\\flags/" + flag::normalize_name(untagged_off_flag);
    EXPECT_EQ(tarq::get_config_string_ex(tarq::config_scope_system, key), "true");
    item->set(true, false);
    // Clearing deletes the file instead of writing "false", since a stored "false" would still
    // override the default.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(item->value());
    // A registry built now reads nothing stored for it.
    EXPECT_TRUE(registry()->declare(untagged_off_flag, false)->is_unset());
}

TEST_F(stored_flags, development_mode_turns_every_default_on) {
    store("development_mode", "true");
    // A stored value must still win over development mode, which changes only defaults.
    store(tagged_off_flag, "false");
    auto r = registry();
    EXPECT_TRUE(r->development_mode());
    for (const auto& f : declared_flags) {
        // Every flag in the table is expected on, even those it has off, except the one with a
        // stored "false".
        const bool expected = std::string(f.text) != tagged_off_flag;
        EXPECT_EQ(r->declare(f.text, f.declared_default)->value(), expected) << f.text;
    }
    EXPECT_TRUE(r->declare("2030-01-01 LIB-2 not in the table", false)->value());
}

TEST_F(stored_flags, development_mode_needs_the_exact_text) {
    // The switch follows the same exact match as the flags: a capital letter is enough to leave
    // development mode off.
    store("development_mode", "True");
    EXPECT_FALSE(registry()->development_mode());
}

} // namespace
