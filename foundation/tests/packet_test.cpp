/*
 * Checks the packet encoding in its two forms, one on a netbuf and one on a std::string. A packet
 * works as a stack: values are pushed at the end and popped from there, so they come back in
 * reverse order. An integer is its magnitude, lowest byte first, followed by a count byte whose
 * top bit marks a negative value; strings and netbufs are their bytes followed by their length as
 * such an integer. One table fixes the exact bytes and the way back, another the error and the
 * remaining bytes for malformed packets.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "foundation/base/exception.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "foundation/json/zarnjson.h"
#include "foundation/testing/python_oracle.h"

namespace {

using tarq_test::from_hex;
using tarq_test::to_hex;

// Expected when the bytes are missing or do not form the value asked for; too_big below is for a
// number the target type cannot hold.
constexpr const char* parse_error = "error parsing packet";
constexpr const char* too_big = "number too big to be stored in native variable";

// The spaces in the tables only separate bytes for the reader and have to go before from_hex.
std::string hex_of(std::string hex_with_spaces) {
    std::erase(hex_with_spaces, ' ');
    return hex_with_spaces;
}

// One encoding in both directions. pop_and_check has to pop in the reverse order of push and must
// use up the whole packet.
struct vector_case {
    const char* name;
    const char* hex;
    std::function<void(netbuf&)> push;
    std::function<void(std::string&)> push_string_form; // empty: the netbuf form only
    std::function<void(netbuf&)> pop_and_check;
};

zarnjson::element json(const char* text) {
    zarnjson::element e;
    e.parse(text);
    return e;
}

// Compares the printed forms, so the text may be written in any way that parses to the same value,
// such as 'ab' in single quotes.
void check_json_pop(netbuf& p, const char* text) {
    zarnjson::element e;
    e.pop(p);
    EXPECT_EQ(e.to_string(), json(text).to_string());
}

TEST(packet, byte_vectors) {
    using namespace netbuf_packet;
    // The worked example from left to right: 54 is 'T' for true; 300 is 0x012C, so 2C 01, and its
    // count 2 with the sign bit is 82; "ab" is 61 62 and its length 02 01; zero has no magnitude
    // bytes, just the count 00; 256 is 00 01 with count 02.
    const vector_case cases[] = {
        {"worked example", "54 2C 01 82 61 62 02 01 00 00 01 02",
         [](netbuf& p) {
             push_bool(p, true);
             push_int32(p, -300);
             push_string(p, "ab");
             push_ulong(p, 0);
             push_int64(p, 256);
         },
         [](std::string& p) {
             // Several calls use another integer width here than in the netbuf form, such as
             // push_uint32 against push_ulong. The bytes must still agree, as the encoding keeps
             // no trace of the declared type.
             string_packet::push_bool(p, true);
             string_packet::push_int32(p, -300);
             string_packet::push_cstr(p, "ab");
             string_packet::push_uint32(p, 0);
             string_packet::push_int64(p, 256);
         },
         [](netbuf& p) {
             int64_t i64 = 0;
             // Starts at a value other than the expected 0, so a pop that returned without writing
             // would be noticed. The string in the empty-string case starts as "x" for the same
             // reason.
             uint64_t u = 1;
             std::string s;
             int32_t i32 = 0;
             bool b = false;
             pop_long(p, i64);
             pop_uint64(p, u);
             pop_string(p, s);
             pop_int32(p, i32);
             pop_bool(p, b);
             EXPECT_EQ(i64, 256);
             EXPECT_EQ(u, 0u);
             EXPECT_EQ(s, "ab");
             EXPECT_EQ(i32, -300);
             EXPECT_TRUE(b);
         }},
        {"-1", "01 81", [](netbuf& p) { push_int32(p, -1); },
         [](std::string& p) { string_packet::push_int64(p, -1); },
         [](netbuf& p) {
             int32_t v = 0;
             pop_int32(p, v);
             EXPECT_EQ(v, -1);
         }},
        {"127 and 128", "7F 01 80 01", [](netbuf& p) { push_uint32(p, 127), push_int64(p, 128); },
         [](std::string& p) {
             string_packet::push_ulong(p, 127), string_packet::push_int32(p, 128);
         },
         [](netbuf& p) {
             uint32_t a = 0, b = 0;
             pop_uint32(p, b);
             pop_uint32(p, a);
             EXPECT_EQ(a, 127u);
             EXPECT_EQ(b, 128u);
         }},
        {"2^64 - 1", "FF FF FF FF FF FF FF FF 08",
         [](netbuf& p) { push_ulong(p, std::numeric_limits<uint64_t>::max()); },
         [](std::string& p) { string_packet::push_ulong(p, std::numeric_limits<uint64_t>::max()); },
         [](netbuf& p) {
             uint64_t v = 0;
             pop_ulong(p, v);
             EXPECT_EQ(v, std::numeric_limits<uint64_t>::max());
         }},
        {"most negative values", "00 00 00 80 84 00 00 00 00 00 00 00 80 88",
         [](netbuf& p) {
             push_int32(p, std::numeric_limits<int32_t>::min());
             push_int64(p, std::numeric_limits<int64_t>::min());
         },
         [](std::string& p) {
             string_packet::push_int32(p, std::numeric_limits<int32_t>::min());
             string_packet::push_int64(p, std::numeric_limits<int64_t>::min());
         },
         [](netbuf& p) {
             int64_t a = 0;
             int32_t b = 0;
             pop_int64(p, a);
             pop_int32(p, b);
             EXPECT_EQ(a, std::numeric_limits<int64_t>::min());
             EXPECT_EQ(b, std::numeric_limits<int32_t>::min());
         }},
        {"empty string and netbuf", "00 63 01 01",
         [](netbuf& p) {
             push_string(p, "");
             push_netbuf(p, netbuf::from_string("c"));
         },
         nullptr,
         [](netbuf& p) {
             netbuf n;
             std::string s = "x";
             pop_netbuf(p, n);
             pop_string(p, s);
             EXPECT_EQ(n.to_string(), "c");
             EXPECT_EQ(s, "");
         }},
        {"JSON string ab", "61 62 02 01 01 01", [](netbuf& p) { json("'ab'").push(p); }, nullptr,
         [](netbuf& p) { check_json_pop(p, "'ab'"); }},
        {"JSON array [5, ab]", "61 62 02 01 01 01 05 01 04 01 02 01 02 01",
         [](netbuf& p) { json("[5,\"ab\"]").push(p); }, nullptr,
         [](netbuf& p) { check_json_pop(p, "[5,\"ab\"]"); }},
        {"JSON object {k: null}", "00 6B 01 01 01 01 03 01",
         [](netbuf& p) { json("{\"k\":null}").push(p); }, nullptr,
         [](netbuf& p) { check_json_pop(p, "{\"k\":null}"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        netbuf p;
        c.push(p);
        // The expected text takes the same way through from_hex and to_hex, so upper or lower case
        // digits make no difference.
        EXPECT_EQ(to_hex(p.to_string()), to_hex(from_hex(hex_of(c.hex))));
        // Cases with a netbuf or JSON value have no string form and carry an empty function, which
        // must not be called.
        if (c.push_string_form) {
            std::string s;
            c.push_string_form(s);
            EXPECT_EQ(to_hex(s), to_hex(p.to_string()));
        }
        c.pop_and_check(p);
        // A pop that took too few bytes could still give the right value; the leftover shows here.
        EXPECT_TRUE(p.empty());
    }
}

TEST(packet, string_form_pops) {
    // The bytes of the worked example above, now taken apart by the string form, again from the
    // last value to the first.
    std::string p = from_hex(hex_of("54 2C 01 82 61 62 02 01 00 00 01 02"));
    int64_t i64 = 0;
    uint64_t u = 1;
    std::string s;
    int32_t i32 = 0;
    bool b = false;
    string_packet::pop_int64(p, i64);
    string_packet::pop_uint64(p, u);
    string_packet::pop_string(p, s);
    string_packet::pop_int32(p, i32);
    string_packet::pop_bool(p, b);
    EXPECT_EQ(i64, 256);
    EXPECT_EQ(u, 0u);
    EXPECT_EQ(s, "ab");
    EXPECT_EQ(i32, -300);
    EXPECT_TRUE(b);
    EXPECT_TRUE(p.empty());
}

// A pop over both forms; `kind` picks the value type.
enum class pop_kind { i32, u32, i64, u64, str, boolean, nb };

// The popped value is thrown away: the caller is only interested in the exception and in what is
// left of p.
void pop_netbuf_form(netbuf& p, pop_kind k) {
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    std::string s;
    bool b;
    netbuf n;
    switch (k) {
    case pop_kind::i32:
        return netbuf_packet::pop_int32(p, i32);
    case pop_kind::u32:
        return netbuf_packet::pop_uint32(p, u32);
    case pop_kind::i64:
        return netbuf_packet::pop_int64(p, i64);
    case pop_kind::u64:
        return netbuf_packet::pop_ulong(p, u64);
    case pop_kind::str:
        return netbuf_packet::pop_string(p, s);
    case pop_kind::boolean:
        return netbuf_packet::pop_bool(p, b);
    case pop_kind::nb:
        return netbuf_packet::pop_netbuf(p, n);
    }
}

// The string form has no 32-bit unsigned pop and no netbuf.
bool pop_string_form(std::string& p, pop_kind k) {
    int32_t i32;
    int64_t i64;
    uint64_t u64;
    std::string s;
    bool b;
    switch (k) {
    case pop_kind::i32:
        string_packet::pop_int32(p, i32);
        return true;
    case pop_kind::i64:
        string_packet::pop_int64(p, i64);
        return true;
    case pop_kind::u64:
        string_packet::pop_ulong(p, u64);
        return true;
    case pop_kind::str:
        string_packet::pop_string(p, s);
        return true;
    case pop_kind::boolean:
        string_packet::pop_bool(p, b);
        return true;
    // False tells the caller that no pop was tried, so the lack of an exception is no failure.
    default:
        return false;
    }
}

TEST(packet, failures_name_the_fault_and_never_read_past_the_packet) {
    // 260 digits make 130 bytes. An unsigned pop has no sign bit and reads 81 as a count of 129.
    // With one byte in front that is more than the packet holds, a parse error; with 130 bytes the
    // count can be met and only then is the number too big.
    const std::string zeros_130(260, '0');
    struct {
        const char* name;
        std::string hex;
        pop_kind kind;
        const char* error;
        // Shows how far the pop got. A bad count is removed alone: "0102 05" keeps 0102. When the
        // count is fine but the value does not fit, as for 2^63 in a signed type, the magnitude is
        // gone as well. A string longer than the packet loses its length and keeps its bytes.
        std::string netbuf_left; // what the netbuf form has left when it throws
    } cases[] = {
        {"empty", "", pop_kind::i32, parse_error, ""},
        {"negative zero", "80", pop_kind::i64, too_big, ""},
        {"count past the front", "0102 05", pop_kind::u64, parse_error, "0102"},
        {"five bytes for 32 bits", "0102030405 05", pop_kind::i32, too_big, "0102030405"},
        {"2^32 as 32 bits", "0000000001 05", pop_kind::u32, too_big, "0000000001"},
        {"negative as unsigned, short", "01 81", pop_kind::u64, parse_error, "01"},
        {"negative as unsigned, long", zeros_130 + "81", pop_kind::u64, too_big, zeros_130},
        {"2^63 as signed", "0000000000000080 08", pop_kind::i64, too_big, ""},
        {"2^31 as signed 32", "00000080 04", pop_kind::i32, too_big, ""},
        {"nine count bytes", "000000000000000000 09", pop_kind::u64, too_big, "000000000000000000"},
        {"string longer than the packet", "6162 03 01", pop_kind::str, parse_error, "6162"},
        {"string length count too big", "000000000000000000 09", pop_kind::str, too_big,
         "000000000000000000"},
        {"string length count past the front", "61 FF", pop_kind::str, parse_error, "61"},
        {"string length of 2^64 - 1", "FFFFFFFFFFFFFFFF 08", pop_kind::str, parse_error, ""},
        {"lower-case t", "74", pop_kind::boolean, parse_error, ""},
        {"empty bool", "", pop_kind::boolean, parse_error, ""},
        {"negative netbuf length", "6162 01 81", pop_kind::nb, parse_error, "6162"},
        {"netbuf longer than the packet", "6162 03 01", pop_kind::nb, parse_error, "6162"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = from_hex(hex_of(c.hex));
        netbuf p = netbuf::from_string(bytes);
        try {
            pop_netbuf_form(p, c.kind);
            // Reached only if the pop returned normally, which is wrong for every case of the
            // table.
            ADD_FAILURE() << "no failure";
        } catch (const tarq::exception& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_EQ(to_hex(p.to_string()), c.netbuf_left);

        // A fresh copy of the input, as the netbuf form has already consumed part of its own.
        std::string s = bytes;
        try {
            if (pop_string_form(s, c.kind)) ADD_FAILURE() << "no failure";
        } catch (const tarq::exception& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_EQ(s, bytes); // the string form removes nothing when it fails
    }
}

TEST(packet, string_filling_the_packet_leaves_it_empty) {
    // The length 2 equals the bytes that are left, the largest value the check for a string longer
    // than the packet may let through.
    netbuf p = netbuf::from_string(from_hex("616202"
                                            "01"));
    std::string s;
    netbuf_packet::pop_string(p, s);
    EXPECT_EQ(s, "ab");
    EXPECT_TRUE(p.empty());
}

TEST(packet, popped_netbuf_shares_the_packet_chunks) {
    netbuf p;
    netbuf_packet::push_netbuf(p, netbuf::from_string("payload"));
    netbuf out;
    netbuf_packet::pop_netbuf(p, out);
    // Read after the pop, when the packet has given up these bytes, so out has to hold them by
    // itself.
    EXPECT_EQ(out.to_string(), "payload");
    EXPECT_TRUE(p.empty());
}

} // namespace
