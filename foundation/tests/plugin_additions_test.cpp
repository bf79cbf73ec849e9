// The file-transfer plug-in's foundation additions: the desktop folder and
// opener (the real xdg-user-dir, a recording opener stub), the boolean
// reader, the dialog titles, file queries and the zlib sync flush.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/abi/plugin.h"
#include "foundation/base/exception.h"
#include "foundation/flag/testing/scoped_flag.h"
#include "foundation/fs/file_system.h"
#include "foundation/fs/glob_iterator.h"
#include "foundation/fs/path.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/zlib_filter.h"
#include "foundation/json/zarnjson.h"
#include "foundation/process/desktop_tools.h"
#include "foundation/testing/eventually.h"
#include "foundation/testing/fs_test_util.h"
#include "foundation/text/strings.h"

namespace {

constexpr const char* localisation_flag = "2024-08-21 LIB-1480 desktop dir localization linux";

// HOME pointed at a fresh folder for one test; XDG_CONFIG_HOME cleared.
class scoped_home {
  public:
    explicit scoped_home(const std::string& home) {
        // Copied into a string at once, because the pointer from getenv may no longer be valid
        // after setenv.
        if (const char* h = std::getenv("HOME")) saved_ = h;
        if (const char* c = std::getenv("XDG_CONFIG_HOME")) saved_config_ = c;
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    ~scoped_home() {
        ::setenv("HOME", saved_.c_str(), 1);
        // A variable that was unset or empty before stays unset.
        if (!saved_config_.empty()) ::setenv("XDG_CONFIG_HOME", saved_config_.c_str(), 1);
    }

  private:
    std::string saved_, saved_config_;
};

// Reads the bytes unchanged, white space included. A file that cannot be opened gives an empty
// string.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DesktopTools, DesktopDirFollowsTheLocalisedUserDirs) {
    if (!tarq::file_exists("/usr/bin/xdg-user-dir")) GTEST_SKIP() << "no xdg-user-dir";
    tarq_test::temp_tree tree;
    // Declared after tree and so destroyed before it: HOME is restored while the folder it points
    // to still exists.
    scoped_home home(tree.root());
    tree.mkdir(".config");
    // $HOME stands in the file as text and is resolved when the tool runs, which is how the answer
    // ends up under the fresh folder.
    tree.write(".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");

    EXPECT_EQ(tarq::desktop_dir(), tree.root() + "/Schreibtisch");
    {
        // With the flag off the tool's answer is not used: the query itself gives an empty string,
        // and desktop_dir falls back to "Desktop" under home.
        flag::testing::scoped_flag off(localisation_flag, false);
        EXPECT_EQ(tarq::xdg_user_desktop_dir(), "");
        EXPECT_EQ(tarq::desktop_dir(), tree.root() + "/Desktop");
    }
    // A tool that cannot run falls back to the English name under home.
    tarq::set_desktop_tool_paths({.user_dir = tree.path("missing"), .open = "/usr/bin/xdg-open"});
    EXPECT_EQ(tarq::desktop_dir(), tree.root() + "/Desktop");
    // The tool paths outlive this test, so they go back to the default value for the tests that
    // follow.
    tarq::set_desktop_tool_paths({});
}

TEST(DesktopTools, OpenerGetsThePathAsOneUninterpretedArgument) {
    tarq_test::temp_tree tree;
    const std::string record = tree.path("args");
    // The stub writes each argument followed by '|', so the number of bars is the number of
    // arguments. It writes to a .tmp file and renames it at the end, so the record cannot be seen
    // half written.
    const std::string stub = tree.write("xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' "
                                                    "\"$a\"; done > \"" +
                                                        record + ".tmp\"\nmv \"" + record +
                                                        ".tmp\" \"" + record + "\"\n");
    tarq::set_executable(stub);
    tarq::set_desktop_tool_paths({.user_dir = "/usr/bin/xdg-user-dir", .open = stub});

    // The first path is full of characters a shell would act on and has to arrive unchanged, with
    // a single bar at the end. The second would look like an option to the opener, so it is passed
    // with "./" in front.
    struct {
        std::string path, argument;
    } cases[] = {
        {"/tmp/a b; rm -rf $HOME `id` *", "/tmp/a b; rm -rf $HOME `id` *|"},
        {"-n report.txt", "./-n report.txt|"},
    };
    // The old record is removed before each call; otherwise the wait below would be satisfied by
    // the file of the case before.
    for (const auto& c : cases) {
        ::unlink(record.c_str());
        tarq::xdg_open(c.path);
        // The call may return before the stub has written its record, so the test polls for the
        // file.
        ASSERT_TRUE(tarq_test::eventually([&] { return tarq::file_exists(record); })) << c.path;
        EXPECT_EQ(read_all(record), c.argument);
    }
    tarq::set_desktop_tool_paths({});
}

TEST(PluginAdditions, GetBool) {
    // answered tells whether the element could be read as a boolean at all, value what came out.
    // "True" and 2 are answered with false, as only "true" and 1 count as true here; an array and
    // null are not answered and leave out at false.
    struct {
        const char* json;
        bool answered, value;
    } cases[] = {
        {R"("true")", true, true}, {R"("True")", true, false}, {"1", true, true},
        {"2", true, false},        {"[1]", false, false},      {"null", false, false},
    };
    for (const auto& c : cases) {
        zarnjson::element e;
        e.parse(c.json);
        bool out = false;
        EXPECT_EQ(e.get_bool(out), c.answered) << c.json;
        EXPECT_EQ(out, c.value) << c.json;
    }
    zarnjson::element binary;
    // Binary content is read as text too, with the same result as the string "true".
    binary.make_binary() = netbuf::from_string("true");
    bool out = false;
    EXPECT_TRUE(binary.get_bool(out) && out);
}

TEST(PluginAdditions, TextAndFileQueries) {
    // The literal holds a, one backslash, b, two backslashes, c. Each backslash becomes one slash,
    // and the doubled one is not folded.
    std::string text = "a\\b\\\\c";
    tarq::backslash_to_slash(text);
    EXPECT_EQ(text, "a/b//c");
    EXPECT_EQ(tarq::to_lower("AbC-1"), "abc-1");

    tarq_test::temp_tree tree;
    const std::string file = tree.write("f.bin", std::string(1234, 'x'));
    EXPECT_EQ(tarq::filesize(file), 1234u);
    EXPECT_GT(tarq::file_mtime(file), 0);
    // An arbitrary start value: the two-argument form reports a missing file by returning false
    // and leaves size alone, while file_mtime throws.
    uint64_t size = 7;
    EXPECT_FALSE(tarq::filesize(tree.path("none"), size));
    EXPECT_EQ(size, 7u);
    EXPECT_THROW(tarq::file_mtime(tree.path("none")), tarq::exception);
    EXPECT_EQ(tarq::fs_roots(), std::set<std::string>{"/"});

    // A dangling link still matches: lstat looks at the link itself.
    ASSERT_EQ(::symlink(tree.path("gone").c_str(), tree.path("link").c_str()), 0);
    tarq::glob_iterator it(tree.root() + "/*");
    // A set, so the order in which the matches arrive does not matter. The "@" marks entries whose
    // own status is that of a link.
    std::set<std::string> seen;
    while (auto m = it.next_stat())
        seen.insert(tarq::get_file_name(m->path) + (S_ISLNK(m->info.st_mode) ? "@" : ""));
    EXPECT_EQ(seen, (std::set<std::string>{"f.bin", "link@"}));
}

TEST(PluginAdditions, DialogTitles) {
    // Puts "T:" in front of each text, which shows in the results that a title went through the
    // translator.
    struct fixed_translator final : tarq::tr_callback {
        std::string translate(const std::string&, const std::string& text) override {
            return "T:" + text;
        }
        std::string reserved_3() override { return ""; }
    } translator;
    plugin::tr_context context(translator, "file_transfer");
    plugin::set_dialog_titles(context, "ok", "[]OK");
    // Here the dot is a path: member "ok" inside "titlesForButtons". The other title is stored
    // under a key that itself contains a dot, "titles.ok", so it is looked up in the member map
    // below.
    EXPECT_EQ(context.args().get_string_at("titlesForButtons.ok", ""), "T:[]OK");
    const auto* members = context.args().object_members();
    ASSERT_TRUE(members && members->count("titles.ok"));
    EXPECT_EQ(members->at("titles.ok").string_or_empty(), "T:[]OK");
}

TEST(PluginAdditions, SyncFlushIsDecodableBeforeTheEnd) {
    tarq::zlib_compress deflater(false);
    tarq::zlib_decompress inflater(false, 1 << 20);
    // Two buffers joined, so the input may lie in more than one piece when it reaches the
    // deflater.
    netbuf input = netbuf::from_string("first block ");
    input.append(netbuf::from_string("of text"));
    netbuf compressed, plain;
    deflater.push_netbuf(compressed, input);
    deflater.sync(compressed);
    deflater.sync(compressed); // nothing new to flush: no failure
    // The stream has not been finished yet, but the sync has pushed out everything given so far,
    // so the whole text must already be readable.
    EXPECT_TRUE(inflater.push_netbuf(plain, compressed));
    EXPECT_EQ(plain.to_string(), "first block of text");

    // Only the bytes that finish adds may reach the inflater now; feeding the earlier ones again
    // would corrupt the stream.
    compressed.clear();
    deflater.finish(compressed);
    EXPECT_TRUE(inflater.push_netbuf(plain, compressed));
    EXPECT_TRUE(inflater.finished());
    netbuf more = netbuf::from_string("x");
    // Input after the end of the stream is refused by returning false, and the text decoded so far
    // stays as it was.
    EXPECT_FALSE(inflater.push_netbuf(plain, more));
    EXPECT_EQ(plain.to_string(), "first block of text");
}

} // namespace
