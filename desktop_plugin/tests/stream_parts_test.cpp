// The stream runner's parts that need no connection: the filter grammar and
// the session lock through a login-manager program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "desktop_plugin/stream/filter_rules.h"
#include "desktop_plugin/stream/stream_runner.h"
#include "foundation/json/zarnjson.h"

namespace {

using desktop::filter_rules::parse_filter_rules;
using desktop::filter_rules::read_filter_text;

// A rule tree as text: kind, check kind and value, children in brackets.
std::string describe(const vask::filter_rule& r) {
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
        EXPECT_EQ(describe(rule), r.rule);
    }
}

TEST(filter_rules, platform_has_no_filters) {
    zarnjson::element e;
    EXPECT_FALSE(desktop::filter_rules::read_filter("filter_apps", e));
    EXPECT_EQ(e.kind(), zarnjson::kind_null);
}

TEST(filter_rules, key_list) {
    zarnjson::element e;
    ASSERT_TRUE(read_filter_text(
        "filter_keys",
        R"([{"key":0,"down":[1]},{"key":65,"down":[0,17,17],"switch":1},{"key":66}])", e));
    std::vector<vask::key_filter_rule> keys;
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

// A login-manager stand-in that records its arguments and exits with a code.
std::string write_stub(const std::string& dir, int code) {
    const std::string path = dir + "/loginctl_" + std::to_string(code);
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" > " << dir << "/args\nexit " << code << "\n";
    chmod(path.c_str(), 0755);
    return path;
}

TEST(lock_on_lost_network, arguments_and_exit_codes) {
    char dir_template[] = "/tmp/lock_stub_XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string ok = write_stub(dir, 0), refused = write_stub(dir, 1);
    struct row {
        const std::string* program;
        bool query;
        const char* session;
        bool locked;
        const char* args;
    } rows[] = {
        {&ok, true, "7", true, "lock-session 7"},
        {&ok, false, "7", true, "lock-session"},
        {&ok, true, nullptr, true, "lock-session"},
        {&refused, true, "7", false, "lock-session 7"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args);
        if (r.session)
            setenv("XDG_SESSION_ID", r.session, 1);
        else
            unsetenv("XDG_SESSION_ID");
        EXPECT_EQ(desktop::stream_runner::lock_on_lost_network(r.query, *r.program), r.locked);
        std::ifstream in(dir + "/args");
        std::string args;
        std::getline(in, args);
        EXPECT_EQ(args, r.args);
    }
    unsetenv("XDG_SESSION_ID");
    // The real tool has no login manager here and exits with 1.
    EXPECT_FALSE(desktop::stream_runner::lock_on_lost_network(false));
    EXPECT_FALSE(desktop::stream_runner::lock_on_lost_network(false, dir + "/missing"));
    std::system(("rm -rf " + dir).c_str());
}

} // namespace
