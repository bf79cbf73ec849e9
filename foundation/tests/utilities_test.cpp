/*
 * Exercises the foundation's small helpers with literal input and expected output: URL and query
 * coding, text replacement, number ranges, host name lookup, library loading and socket creation.
 * The text tests are tables run through one loop, so a new case is usually one more row. The
 * library and socket tests differ because they swap process-wide state, the log filter and the
 * host slot table, for their own functions. Both put the old value back before they finish, since
 * later tests in the same process share it.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "foundation/abi/host_slots_internal.h"
#include "foundation/base/exception.h"
#include "foundation/fs/file_system.h"
#include "foundation/ipc/socket_create.h"
#include "foundation/log/log.h"
#include "foundation/process/auto_lib.h"
#include "foundation/process/system_info.h"
#include "foundation/text/number_ranges.h"
#include "foundation/text/text_replace.h"
#include "foundation/text/url_codec.h"

namespace {

TEST(UrlCodec, EncodeDecode) {
    // With mode 0 the dot and tilde are escaped too, while mode 1 leaves them alone. The last
    // argument decides whether a space becomes a plus or %20.
    EXPECT_EQ(tarq::url_encode("a b/c.d~", 0, true), "a+b%2fc%2ed%7e");
    EXPECT_EQ(tarq::url_encode("a b/c.d~", 1, true), "a+b%2fc.d~");
    EXPECT_EQ(tarq::url_encode("a b", 0, false), "a%20b");
    EXPECT_EQ(tarq::url_encode("\xff\x80-_", 0, false), "%ff%80%2d_");
    // Broken escapes do not fail. A cut-off one such as "%4" or a final percent sign is dropped,
    // and "%zz" becomes a zero byte, which is why that expected string is given an explicit length
    // of 2.
    struct {
        std::string in, out;
    } decodes[] = {
        {"a%2Fb+c", "a/b c"},   {"%4", ""}, {"x%zz", std::string("x\0", 2)}, {"50%", "50"},
        {"%e9%E9", "\xe9\xe9"},
    };
    for (const auto& d : decodes)
        EXPECT_EQ(tarq::url_decode(d.in, true), d.out) << d.in;
    EXPECT_EQ(tarq::url_decode("a+b", false), "a+b");
}

TEST(UrlCodec, QueryStrings) {
    using map = std::map<std::string, std::string>;
    // An entry with an empty name is left out of the result.
    EXPECT_EQ(tarq::cgi_encode(map{{"", "x"}, {"k y", "v&w"}}, 0), "k+y=v%26w");
    EXPECT_EQ(tarq::cgi_encode(map{{"a", "1"}, {"b", ""}}, 0), "a=1&b=");
    EXPECT_EQ(tarq::cgi_decode("a=1&b=2&a=3", '&', '='), (map{{"a", "3"}, {"b", "2"}}));
    // A piece with an empty name is dropped here too, while a name without a separator gets an
    // empty value.
    EXPECT_EQ(tarq::cgi_decode("=x&c", '&', '='), (map{{"c", ""}}));
    EXPECT_EQ(tarq::cgi_decode("k=v=w", '&', '='), (map{{"k", "v=w"}}));
    // Splitting comes before decoding. With ';' and ':' as separators, "a+b=c%20d" holds no ':'
    // and is therefore one whole name.
    EXPECT_EQ(tarq::cgi_decode("a+b=c%20d;e:f", ';', ':'), (map{{"a b=c d", ""}, {"e", "f"}}));
    // A round trip through both.
    const map values{{"name", "\x01 é&="}, {"x", "y"}};
    EXPECT_EQ(tarq::cgi_decode(tarq::cgi_encode(values, 1), '&', '='), values);
}

TEST(TextReplace, ReplaceAll) {
    struct {
        std::string text, what, with, out;
        bool replaced;
    } rows[] = {
        {"aaa", "aa", "a", "aa", true},
        {"abc", "x", "y", "abc", false},
        {"%name% and %name%", "%name%", "Bo", "Bo and Bo", true},
        {"aa", "a", "aa", "aaaa", true}, // the inserted text is not scanned again
        {"abc", "", "y", "abc", false},
    };
    // Each row is copied because replace_all edits its first argument in place.
    for (auto r : rows) {
        EXPECT_EQ(tarq::replace_all(r.text, r.what, r.with), r.replaced);
        EXPECT_EQ(r.text, r.out);
    }
}

TEST(NumberRanges, ParseUint) {
    // A bad digit ends a decimal number but not a hexadecimal one: in "0X1g" the g takes a place
    // with value zero, giving 1 * 16 + 0 = 16. Values too large for 64 bits stop at UINT64_MAX.
    struct {
        const char* text;
        uint64_t value;
    } rows[] = {
        {"0x1F", 31},
        {"0X1g", 16},
        {"42abc", 42},
        {"abc", 0},
        {"  7", 7},
        {"", 0},
        {"0x", 0},
        {"18446744073709551615", UINT64_MAX},
        {"0x1ffffffffffffffff", UINT64_MAX},
    };
    for (const auto& r : rows)
        EXPECT_EQ(tarq::parse_uint(r.text), r.value) << r.text;
}

TEST(NumberRanges, ParseAndMatch) {
    using ranges = std::vector<tarq::number_range>;
    auto [r1, ok1] = tarq::parse_ranges("1,3-5");
    EXPECT_TRUE(ok1);
    EXPECT_EQ(r1, (ranges{{1, 1}, {3, 5}}));
    EXPECT_EQ(tarq::parse_ranges("5-3").first, (ranges{{3, 5}}));
    // The empty left side of " -7 " makes it the single number 7, and "1-2-3", with two dashes,
    // adds no range.
    EXPECT_EQ(tarq::parse_ranges(" -7 ,\t1-2-3").first, (ranges{{7, 7}}));
    EXPECT_EQ(tarq::parse_ranges("").first, (ranges{{1, 1}}));
    EXPECT_FALSE(tarq::parse_ranges(",,").second);

    // The odd rows follow from the parsing rules: "" means 1-1 and so meets "1", "x" reads as 0,
    // and "0x0a" is 10, inside 9-12.
    struct {
        const char *a, *b;
        bool match;
    } rows[] = {
        {"*", "anything", true}, {"1,2", "2-5", true}, {"1,2", "3", false},    {"", "1", true},
        {"x", "0", true},        {",,", "1", false},   {"9-12", "0x0a", true}, {"1-1", "*", true},
    };
    for (const auto& r : rows)
        EXPECT_EQ(tarq::ranges_match(r.a, r.b), r.match) << r.a << " / " << r.b;
}

TEST(SystemInfo, HostnameAndAgent) {
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    const std::string full = name;
    std::string host, domain;
    tarq::get_hostname(host, domain);
    // Without a dot this is npos, and substr(0, npos) then yields the whole name as the host.
    const auto dot = full.find('.');
    EXPECT_EQ(host, full.substr(0, dot));
    EXPECT_EQ(domain, dot == std::string::npos ? "" : full.substr(dot + 1));
    EXPECT_EQ(tarq::client_user_agent(), "Pelmora-Client/4.4.2332.46 (Linux; x64)");
}

std::vector<std::string> log_lines;
int32_t capture(const char* text, std::size_t length) {
    log_lines.emplace_back(text, length);
    return 0;
}

TEST(AutoLib, LoadsByCanonicalPathAndLeavesTheFolderAlone) {
    // dladdr names the loaded object that holds cos, so no library path is hard-coded. The cast
    // picks one overload, as the address of an overloaded name is ambiguous.
    Dl_info info{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(static_cast<double (*)(double)>(&std::cos)), &info),
              0);
    const std::string libm = tarq::expand_filename(info.dli_fname);
    const std::string cwd = tarq::get_current_dir();
    tarq::auto_lib lib(libm, true);
    EXPECT_NE(lib.handle(), nullptr);
    EXPECT_EQ(tarq::get_current_dir(), cwd);

    log_lines.clear();
    const auto old = tarq::get_log_filter();
    tarq::set_log_filter(capture);
    std::string text;
    try {
        tarq::auto_lib missing("/nonexistent/libmissing.so", true);
    } catch (const tarq::exception& e) {
        text = e.what();
    }
    // Restored ahead of the checks, so that a failing ASSERT cannot leave capture installed.
    tarq::set_log_filter(old);
    EXPECT_EQ(text, ":Error in 'auto_lib'");
    EXPECT_EQ(tarq::get_current_dir(), cwd);
    ASSERT_EQ(log_lines.size(), 1u);
    EXPECT_NE(log_lines[0].find("dlopen: error loading /nonexistent/libmissing.so: "),
              std::string::npos)
        << log_lines[0];
}

// Records which host function was called with which functions.
struct socket_calls {
    static inline std::vector<std::string> seen;
    static inline tarq::socket_create_fn last_create = nullptr;
    static inline tarq::socket_close_fn last_close = nullptr;

    // The version is a template argument so that each slot gets its own function, whose result
    // (103 for version 3) tells which one ran.
    template <int version>
    static int host_fn(int domain, int, int, tarq::socket_create_fn create,
                       tarq::socket_close_fn close) {
        seen.push_back("v" + std::to_string(version) + " " + std::to_string(domain));
        last_create = create;
        last_close = close;
        return 100 + version;
    }
};

int my_socket(int, int, int) {
    return 77;
}

TEST(CreateSocket, HostVersionsThenBuiltIn) {
    auto& s = tarq::host::slots;
    // This is a copy, whereas s refers to the live table that the test changes.
    const auto saved = s;
    s.create_socket_v3 = &socket_calls::host_fn<3>;
    s.create_socket_v2 = &socket_calls::host_fn<2>;
    s.create_socket = &socket_calls::host_fn<1>;
    EXPECT_EQ(tarq::create_socket(AF_UNIX, SOCK_STREAM, 0), 103);
    EXPECT_NE(socket_calls::last_create, nullptr) << "v3 gets the defaults filled in";
    EXPECT_NE(socket_calls::last_close, nullptr);
    s.create_socket_v3 = nullptr;
    EXPECT_EQ(tarq::create_socket(AF_UNIX, SOCK_STREAM, 0, my_socket), 102);
    EXPECT_EQ(socket_calls::last_create, &my_socket);
    EXPECT_EQ(socket_calls::last_close, nullptr) << "v2 gets the close function unchanged";
    s.create_socket_v2 = nullptr;
    EXPECT_EQ(tarq::create_socket(AF_UNIX, SOCK_STREAM, 0), 101);
    EXPECT_EQ(socket_calls::last_create, nullptr) << "v1 gets everything unchanged";
    s = saved;

    EXPECT_EQ(tarq::create_socket(AF_UNIX, SOCK_STREAM, 0, my_socket), 77);
    const int fd = tarq::create_socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Three entries show that the two calls made after the restore did not reach host_fn.
    EXPECT_EQ(socket_calls::seen, (std::vector<std::string>{"v3 1", "v2 1", "v1 1"}));
}

} // namespace
