/*
 * Checks stdio_file and the whole-file helpers against real files in a temporary tree owned by the
 * fixture. Written contents are mostly read back with slurp, which does not go through the class
 * under test. Inner scopes close each handle before its contents are compared, because buffered
 * output is only sure to be in the file then. Failures are compared as complete strings, which
 * pins the errno value, the function name and the path together.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/base/exception.h"
#include "foundation/fs/stdio_file.h"
#include "foundation/io/netbuf.h"
#include "foundation/testing/fs_test_util.h"

namespace {

using tarq::stdio_file;
using tarq_test::recording_hook;
using tarq_test::slurp;
using tarq_test::temp_tree;

class StdioFile : public ::testing::Test {
  protected:
    temp_tree tree;
};

// An unterminated last line still counts as a line, while an empty file gives an empty vector.
std::vector<std::string> all_lines(const std::string& path) {
    stdio_file f(path, stdio_file::mode_read);
    std::vector<std::string> lines;
    for (std::string line; f.read_line(line);)
        lines.push_back(line);
    return lines;
}

TEST_F(StdioFile, LineReader) {
    // CR is dropped only as part of CRLF: "a\r\r\n" loses just the CR next to the LF, and "x\r" at
    // the end of the file keeps its own.
    struct {
        std::string content;
        std::vector<std::string> lines;
    } rows[] = {
        {"x\r\ny", {"x", "y"}},
        {"x\r", {"x\r"}},
        {"", {}},
        {"\n\n", {"", ""}},
        {"a\r\r\nb\n", {"a\r", "b"}},
        {std::string(300, 'l') + "\n" + std::string(600, 'm'),
         {std::string(300, 'l'), std::string(600, 'm')}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(all_lines(tree.write("f", r.content)), r.lines) << r.content;
}

TEST_F(StdioFile, ModesAndHookKinds) {
    const std::string p = tree.path("f");
    recording_hook hook;
    {
        stdio_file f(p, stdio_file::mode_update, false);
        EXPECT_FALSE(f.is_open()) << "mode 3 needs an existing file";
    }
    {
        stdio_file f(p, stdio_file::mode_update_create, true);
        EXPECT_TRUE(f.is_open());
        f.write_string("abc");
    }
    EXPECT_EQ(slurp(p), "abc");
    { stdio_file(p, stdio_file::mode_append).write_line("d"); }
    EXPECT_EQ(slurp(p), "abcd\n");
    {
        // This mode neither empties the file nor moves to its end: X overwrites the first byte of
        // "abcd\n", and truncate(3) leaves "Xbc".
        stdio_file f(p, stdio_file::mode_update);
        f.write_string("X");
        f.truncate(3);
    }
    EXPECT_EQ(slurp(p), "Xbc");
    { stdio_file(p, stdio_file::mode_write).write_string("new"); }
    EXPECT_EQ(slurp(p), "new");
    { stdio_file f(p, stdio_file::mode_read, true, stdio_file::log_file_flag); }
    { stdio_file f(p, stdio_file::mode_update_create, true, stdio_file::log_file_flag); }
    { stdio_file f(p, stdio_file::mode_read); }
    using calls = std::vector<recording_hook::entry>;
    // Eight opens give eight entries. The first belongs to the open that failed, so an attempt is
    // announced whatever its result. The writing modes give kind 1, a plain read 0, and
    // log_file_flag gives 4 in both modes tried.
    EXPECT_EQ(hook.take(), (calls{{p, 1}, {p, 1}, {p, 1}, {p, 1}, {p, 1}, {p, 4}, {p, 4}, {p, 0}}));
}

TEST_F(StdioFile, FailuresTakeTheStdioForm) {
    const std::string missing = tree.path("missing");
    const std::string folder = tree.mkdir("folder");
    struct {
        std::function<void()> call;
        std::string text;
    } rows[] = {
        {[&] { stdio_file(missing, 7, true); },
         ":22 (Invalid argument) function=invalid_mode file=" + missing},
        {[&] { stdio_file(missing, 0, true); },
         ":2 (No such file or directory) function=fopen file=" + missing},
        {[&] {
             // Linux lets fopen open a directory for reading and fails only the read, hence fread
             // in this text; opening for writing already fails in fopen.
             std::string s;
             tarq::read_file(s, folder);
         },
         ":21 (Is a directory) function=fread file=" + folder},
        {[&] { tarq::write_file(folder, "x"); },
         ":21 (Is a directory) function=fopen file=" + folder},
    };
    for (const auto& r : rows) {
        std::string text = "(no failure)";
        try {
            r.call();
        } catch (const tarq::exception& e) {
            text = e.what();
        }
        EXPECT_EQ(text, r.text);
    }
    // Without throw_on_error nothing is reported and the object stays closed.
    stdio_file quiet(missing, 7, false);
    EXPECT_FALSE(quiet.is_open());
    std::string s;
    EXPECT_FALSE(quiet.read_line(s));
    EXPECT_FALSE(quiet.read_string(s));
    quiet.write_string("ignored");
    EXPECT_EQ(tarq_test::mode_of(missing), 0u) << "nothing was created";
}

TEST_F(StdioFile, WholeFileFunctions) {
    // 204807 bytes is an odd size, so copying in blocks of any power of two above 1 ends with a
    // partial block.
    const std::string big(200 * 1024 + 7, 'q');
    const std::string p = tree.path("big");
    tarq::write_file(p, big);
    // Both destinations start with old content, which shows that reading replaces it instead of
    // appending.
    std::string back = "stale";
    tarq::read_file(back, p);
    EXPECT_EQ(back, big);

    netbuf nb;
    nb.append_string("stale");
    tarq::read_file_netbuf(nb, p, 1000);
    EXPECT_EQ(nb.to_string(), big);
    const std::string q = tree.path("copy");
    tarq::write_file_netbuf(q, nb);
    EXPECT_EQ(slurp(q), big);
}

} // namespace
