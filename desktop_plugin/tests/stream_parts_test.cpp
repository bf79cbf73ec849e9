// The stream runner's parts that need no connection: the filter grammar and
// the session lock through a login-manager program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "desktop_plugin/stream/filter_rules.h"
#include "desktop_plugin/stream/stream_runner.h"
#include "desktop_plugin/tests/recording_tool.h"
#include "foundation/json/zarnjson.h"
#include "foundation/testing/log_capture.h"

namespace {

using desktop::filter_rules::parse_filter_rules;
using desktop::filter_rules::read_filter_text;

// A rule tree as text: kind, check kind and value, children in brackets.
std::string describe(const vask::filter_rule& r) {
    // An "and" of a deny and a title check gives "2[1,4:4:Secret]". A rule without children gets
    // no brackets, so an empty list reads just "2".
    std::string out = std::to_string(r.kind);
    if (r.kind == desktop::filter_rules::rule_check)
        out += ":" + std::to_string(r.check) + ":" + r.value;
    if (!r.children.empty()) {
        out += "[";
        for (std::size_t i = 0; i < r.children.size(); ++i)
            out += (i ? "," : "") + describe(r.children[i]);
        out += "]";
    }
    return out;
}

TEST(filter_rules, grammar) {
    // A top-level list acts as an "and". Entries that are not objects, like the 5, are skipped. An
    // "or" needs a list, and an unknown "return" word fails, but a "return" that is no string
    // gives way to "check". An unknown check name becomes check 0, and a missing value becomes
    // empty text.
    struct row {
        const char* text;
        bool parsed;
        const char* rule;
    } rows[] = {
        {R"([{"return":"deny"}, 5, {"check":"title","value":"Secret"}])", true, "2[1,4:4:Secret]"},
        {"[]", true, "2"},
        {R"({"or":{"a":1}})", false, "0"},
        {R"({"and":[{"return":"allow"},{"or":[{"check":"class"}]}]})", true, "2[0,3[4:3:]]"},
        {R"({"return":"maybe"})", false, "0"},
        {R"({"return":3,"check":"path"})", true, "4:2:"},
        {R"({"check":"colour","value":"x"})", true, "4:0:x"},
        {R"({"value":"x"})", false, "0"},
        {R"("text")", false, "0"},
        {R"({"check":"path","value":"C:\\\\dir"})", true, "4:2:C:\\\\dir"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        zarnjson::element e;
        read_filter_text("filter_apps", r.text, e);
        vask::filter_rule rule;
        EXPECT_EQ(parse_filter_rules(e, rule), r.parsed);
        // The rule is compared after a failed parse too: it must still read "0", with no
        // half-built "or" left in it. In the path row four backslashes in the JSON text become two
        // in the value.
        EXPECT_EQ(describe(rule), r.rule);
    }
}

TEST(filter_rules, platform_has_no_filters) {
    tarq_test::log_capture log;
    zarnjson::element e;
    // A false return with a null element means there is no filter here. The log must not speak of
    // a dropped filter, since nothing was configured that could be lost.
    EXPECT_FALSE(desktop::filter_rules::read_filter("filter_apps", e));
    EXPECT_EQ(e.kind(), zarnjson::kind_null);
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("dropped"), std::string::npos) << "no filter is no failure: " << line;
}

TEST(filter_rules, key_list) {
    zarnjson::element e;
    ASSERT_TRUE(read_filter_text(
        "filter_keys",
        R"([{"key":0,"down":[1]},{"key":65,"down":[0,17,17],"switch":1},{"key":66}])", e));
    std::vector<vask::key_filter_rule> keys;
    // The entry with key 0 is skipped together with its "down" list. For key 65 the list 0, 17, 17
    // shrinks to the single key 17: the zero is left out and the duplicate merges. A missing
    // "down" gives an empty set and a missing "switch" gives false.
    desktop::filter_rules::read_key_filters(e, keys);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].key, 65u);
    EXPECT_EQ(keys[0].down.size(), 1u);
    EXPECT_EQ(keys[0].down.count(17), 1u);
    EXPECT_TRUE(keys[0].switch_app);
    EXPECT_EQ(keys[1].key, 66u);
    EXPECT_TRUE(keys[1].down.empty());
    EXPECT_FALSE(keys[1].switch_app);
}

// The login manager's tool is a recording stand-in: nothing locks the machine
// that runs the test.
TEST(lock_on_lost_network, arguments_and_exit_codes) {
    // Each tool collects its runs over the whole test, which is why the expected lists of `ok`
    // grow from row to row. The order of the rows therefore matters.
    const desktop_test::recording_tool ok(0), refused(1);
    struct row {
        const desktop_test::recording_tool* tool;
        // The session id is passed only when `query` is true and XDG_SESSION_ID holds text. An
        // unset variable and an empty one both lead to a plain "lock-session".
        bool query;
        const char* session;
        bool locked;
        std::vector<std::string> runs;
    } rows[] = {
        {&ok, true, "7", true, {"lock-session 7"}},
        {&ok, false, "7", true, {"lock-session 7", "lock-session"}},
        {&ok, true, nullptr, true, {"lock-session 7", "lock-session", "lock-session"}},
        {&ok, true, "", true, {"lock-session 7", "lock-session", "lock-session", "lock-session"}},
        {&refused, true, "7", false, {"lock-session 7"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.runs.back());
        if (r.session)
            setenv("XDG_SESSION_ID", r.session, 1);
        else
            unsetenv("XDG_SESSION_ID");
        // Success follows the exit code: `ok` ends with 0 and gives true, `refused` ends with 1
        // and gives false although it was run.
        EXPECT_EQ(desktop::stream_runner::lock_on_lost_network(r.query, r.tool->path()), r.locked);
        EXPECT_EQ(r.tool->runs(), r.runs);
    }
    unsetenv("XDG_SESSION_ID");
    // Nothing exists under this name in the tool's folder, so a program that cannot be started
    // must also count as not locked.
    EXPECT_FALSE(desktop::stream_runner::lock_on_lost_network(false, ok.folder() + "/missing"));
}

} // namespace
