// A program of its own: the process installs a fake host table before anything
// else, as a host process would, so the built-in table can never take its place.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "foundation/abi/runtime.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/netbuf_imp_internal.h"

namespace {

const netbuf_fn_table& builtin = netbuf_imp::builtin_table();
std::map<std::string, int> calls;

// Entries of an older host: they forward to the built-in ones and count calls.
netbuf_fn_table fake_host_table() {
    netbuf_fn_table t = builtin;
    t.create = [] {
        ++calls["create"];
        return builtin.create();
    };
    t.reserve = [](netbuf_handle b, int32_t n, int32_t at_end) {
        ++calls["reserve"];
        return builtin.reserve(b, n, at_end);
    };
    t.linearize = [](netbuf_handle b, uint8_t** out, uint32_t* length, int32_t limit) {
        ++calls["linearize"];
        builtin.linearize(b, out, length, limit);
    };
    t.writable = [](netbuf_handle b, int32_t n, int32_t at_end, uint8_t** out, uint32_t* length) {
        ++calls["writable"];
        builtin.writable(b, n, at_end, out, length);
    };
    t.erase = [](netbuf_handle b, int32_t n, int32_t from_end) {
        ++calls["erase"];
        builtin.erase(b, n, from_end);
    };
    // The table ends after entry 28: entry 30 holds whatever follows and is never used.
    t.has_affix = nullptr;
    t.writable_ex = [](netbuf_handle, int32_t, int32_t, uint8_t**, uint32_t*, uint8_t) {
        ADD_FAILURE() << "entry 30 of a table without entry 29 was called";
    };
    return t;
}

TEST(netbuf_host_table, dispatch_goes_through_the_installed_table) {
    EXPECT_FALSE(netbuf_imp::install_builtin()); // the first table stays
    calls.clear();
    netbuf b;
    b.append_string("hello");
    EXPECT_EQ(calls["create"], 1);
    EXPECT_EQ(calls["reserve"], 1);
    EXPECT_EQ(b.to_string(), "hello");
    EXPECT_EQ(calls["linearize"], 1);
}

TEST(netbuf_host_table, has_affix_falls_back_to_linearize_and_compare) {
    netbuf b;
    b.append_string("abc");
    netbuf tail = netbuf::from_string("def");
    b.append(tail);
    calls.clear();
    const netbuf_fn_table& t = netbuf_fn_table::installed();
    EXPECT_EQ(t.has_affix(b.handle(), 0, "abcd", 4), 1);
    EXPECT_EQ(t.has_affix(b.handle(), 1, "ef", 2), 1);
    EXPECT_EQ(t.has_affix(b.handle(), 1, "abcdefg", 7), 0);
    EXPECT_EQ(t.has_affix(b.handle(), 0, "x", 0), 1);
    EXPECT_EQ(t.has_affix(b.handle(), 0, "abd", 3), 0);
    EXPECT_EQ(calls["linearize"], 5);
    EXPECT_EQ(b.to_string(), "abcdef");
}

TEST(netbuf_host_table, writable_ex_falls_back_to_writable_and_gives_back_the_surplus) {
    const netbuf_fn_table& t = netbuf_fn_table::installed();
    for (int32_t at_end : {0, 1}) {
        // Ten bytes of a 130-byte chunk (no caches: the host table's start-up
        // never enabled them), placed at its front or, reserved at the front, at its end.
        netbuf b = netbuf::from_string("0123456789");
        if (!at_end) {
            b.clear();
            b.reserve_front(10);
        }
        calls.clear();
        uint8_t* at = nullptr;
        uint32_t granted = 0;
        t.writable_ex(b.handle(), 4, at_end, &at, &granted, 0);
        EXPECT_GT(granted, 4u); // without exact the spare room is granted
        t.erase(b.handle(), static_cast<int32_t>(granted), at_end);

        t.writable_ex(b.handle(), 4, at_end, &at, &granted, 1);
        EXPECT_EQ(granted, 4u);
        EXPECT_EQ(b.size(), 14u);
        std::memcpy(at, "WXYZ", 4);
        uint8_t* data = nullptr;
        uint32_t length = 0;
        b.linearize(&data, &length);
        const std::string s(reinterpret_cast<char*>(data), length);
        EXPECT_EQ(at_end ? s.substr(10) : s.substr(0, 4), "WXYZ");
        EXPECT_EQ(calls["writable"], 2);
        EXPECT_GE(calls["erase"], 2);
    }
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!netbuf_fn_table::install(fake_host_table())) return 1;
    if (!tarq::startup(nullptr)) return 1;
    return RUN_ALL_TESTS();
}
