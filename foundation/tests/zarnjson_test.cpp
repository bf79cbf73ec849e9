/*
 * Pins down the behaviour of the zarnjson element tree: its lenient parser, its escaping writer,
 * path access, copying, and the packet form made by push and read by pop. Most tests build a tree
 * by parsing or with at_path and compare the text from to_string, so a writer change shows up in
 * nearly all of them. Failures are expected as exceptions with an exact message. The last part
 * generates random trees together with equivalent Python expressions and lets Python's json module
 * judge the written text, after the element's own parser has read it back.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "foundation/base/exception.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "foundation/json/zarnjson.h"
#include "foundation/testing/python_oracle.h"

namespace {

using zarnjson::element;

constexpr const char* parse_failure = ":Error in 'parse_json_'";

// The written form of a parse, or the failure text.
std::string parsed(std::string_view text) {
    element e;
    // Result and failure text share one return value, so a table row needs a single expected
    // column. The two cannot be confused, as written values do not start with a colon.
    try {
        e.parse(text);
    } catch (const tarq::exception& x) {
        return x.what();
    }
    return e.to_string();
}

TEST(zarnjson, parser_edge_cases) {
    // Nesting is accepted up to 512 levels. The 513 case tests the exact edge, and the 200000 case
    // shows that the limit stops the recursion long before the input ends.
    const std::string deep_ok = std::string(512, '[') + std::string(512, ']');
    const std::string too_deep = std::string(513, '[') + std::string(513, ']');
    const std::string very_deep = std::string(200000, '[');
    // The grammar is looser than JSON in some places and stricter in others. Single quotes work,
    // commas between items may be missing or doubled, and text after a complete value is ignored,
    // so "1.5" reads as 1. Inside an array the leftover ".5" is not skipped and the parse fails. A
    // space before the colon of a member fails, as does the word true.
    struct {
        std::string text;
        std::string written;
    } cases[] = {
        {"{'a':1,'a':2}", "{\"a\":2}"},
        {"{'a' :1}", parse_failure},
        {"[1,,2]", "[1,2]"},
        {"[1 2]", "[1,2]"},
        {"{'k':'v', \"n\" : ", parse_failure},
        {" { 'k':'v' , 'e':{} } ", "{\"e\":{},\"k\":\"v\"}"},
        {"\"\\u00e9\"", "\"\\u00e9\""},
        {"\"\\ud83d\\ude00\"", "\"\\ud83d\\ude00\""},
        {"\"\\ud83d\"", parse_failure},
        {"\"\\ud83dx\"", parse_failure},
        {"\"\\u00g1\"", ":Error in 'operator()'"},
        {"\"\\u12\"", ":Error in 'operator()'"},
        {"\"\\udc00\"", "\"\""}, // kept as ED B0 80, which the writer's UTF-8 reading drops
        {"\"a\\nb\"", "\"a\\u005cnb\""},
        {"\"a\\\\u0041\"", "\"a\\u005c\\u005cu0041\""},
        {"'it''s'", "\"it\""},
        {"true", parse_failure},
        {"12abc", "12"},
        {"-", parse_failure},
        {"[-]", "[0]"},
        {"-5", "-5"},
        {"7", "7"},
        {"1.5", "1"},
        {"[1.5]", parse_failure},
        {"null", "null"},
        {"[null,nul]", parse_failure},
        {"nul", parse_failure},
        {"", parse_failure},
        {" \t\r\n", parse_failure},
        {"[1,2", parse_failure},
        {"\"abc", parse_failure},
        {"{\"a\":1} trailing text", "{\"a\":1}"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854775808", parse_failure},
        {"-9223372036854775809", parse_failure},
        {"[123456789012345678901234567890]", parse_failure},
        {deep_ok, deep_ok},
        {too_deep, parse_failure},
        {very_deep, parse_failure},
    };
    // The message is cut to 40 characters because one input is 200000 long.
    for (const auto& c : cases)
        EXPECT_EQ(parsed(c.text), c.written) << c.text.substr(0, 40);

    // These look at the stored bytes directly, since the writer turns them back into escapes or
    // drops them.
    element e;
    e.parse("\"\\u00e9\\ud83d\\ude00\"");
    EXPECT_EQ(e.string_or_empty(), "\xC3\xA9\xF0\x9F\x98\x80");
    e.parse("'\\udc00'");
    EXPECT_EQ(e.string_or_empty(), "\xED\xB0\x80");
}

TEST(zarnjson, a_failed_parse_keeps_what_was_built) {
    element e;
    // The parser fills the element as it goes and does not roll back. The failure at true leaves
    // the number and the unfinished object in the array, so a caller that catches the exception
    // must not take the element as unchanged.
    EXPECT_THROW(e.parse("[1,{'a':true}]"), tarq::exception);
    ASSERT_NE(e.array_items(), nullptr);
    EXPECT_EQ(e.array_items()->size(), 2u);
}

TEST(zarnjson, writer) {
    element e;
    // Added before "a" but written after it, because members come out in key order. The step to
    // index 1 below also creates index 0 as null.
    e.at_path("b").make_number() = 1;
    e.at_path("a[1]").make_string() = "x";
    EXPECT_EQ(e.to_string(), "{\"a\":[null,\"x\"],\"b\":1}");

    // The writer escapes markup characters, both quotes, backslash, control characters and
    // everything beyond ASCII. Bytes that are not well-formed UTF-8, such as FF or the unfinished
    // E2 82, vanish without an error.
    struct {
        // One input is split into two literals because a C++ hex escape takes as many hex digits
        // as follow, and "\xFFb" would swallow the b.
        std::string in, written;
    } strings[] = {
        {"<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
        {"\xC3\xA9", "\"\\u00e9\""},
        {"q\"'\\", "\"q\\u0022\\u0027\\u005c\""},
        {std::string("\x01\x7F\t ~", 5), "\"\\u0001\\u007f\\u0009 ~\""},
        {"\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\""},
        {"a\xFF"
         "b\xE2\x82",
         "\"ab\""},
        {"", "\"\""},
    };
    for (const auto& c : strings) {
        element s;
        s.make_string() = c.in;
        EXPECT_EQ(s.to_string(), c.written);
        netbuf out;
        // The free function must agree with the element's own writer.
        zarnjson::write_js_string(out, c.in);
        EXPECT_EQ(out.to_string(), c.written);
    }

    // Raw kinds are copied out as they stand, inner spaces included, while binary is escaped like
    // a string. The smallest int64 is here because its positive counterpart does not fit the type.
    element kinds;
    kinds.at_path("[0]").make_raw() = "{ \"raw\" : 1 }";
    kinds.at_path("[1]").make_binary() = netbuf::from_string("bin<");
    kinds.at_path("[2]").make_raw_netbuf() = netbuf::from_string("[ 2 ]");
    kinds.at_path("[3]").make_number() = std::numeric_limits<int64_t>::min();
    const std::string expected = "[{ \"raw\" : 1 },\"bin\\u003c\",[ 2 ],-9223372036854775808]";
    EXPECT_EQ(kinds.to_string(), expected);
    // The existing ">" shows that to_javascript appends to the buffer instead of replacing its
    // content.
    netbuf out = netbuf::from_string(">");
    kinds.to_javascript(out);
    EXPECT_EQ(out.to_string(), ">" + expected);
}

TEST(zarnjson, accessors_and_copies) {
    element e;
    e.parse("{'s':'text','n':-3,'a':[1]}");
    int64_t n = 0;
    EXPECT_TRUE(e.find("n")->get_number(n));
    EXPECT_EQ(n, -3);
    EXPECT_FALSE(e.find("s")->get_number(n));
    bool found = false;
    EXPECT_EQ(e.get_string_at("s", "dflt", &found), "text");
    EXPECT_TRUE(found);
    // A value of the wrong kind counts as not found: the default is returned and the flag is
    // cleared.
    EXPECT_EQ(e.get_string_at("a", "dflt", &found), "dflt");
    EXPECT_FALSE(found);

    element bin;
    bin.make_binary() = netbuf::from_string("raw");
    std::string s;
    // Reading with get_string leaves the kind alone, as the binary copy taken next shows.
    // string_ref, in contrast, converts bin itself to a string, and the copy must keep its content
    // when that happens.
    EXPECT_TRUE(bin.get_string(s));
    EXPECT_EQ(s, "raw");
    element copy = bin; // kind 6 copies share the buffer
    EXPECT_EQ(copy.kind(), zarnjson::kind_binary);
    ASSERT_NE(bin.string_ref(), nullptr);
    EXPECT_EQ(bin.kind(), zarnjson::kind_string);
    EXPECT_EQ(*bin.string_ref(), "raw");
    EXPECT_EQ(copy.string_or_empty(), "raw");

    // Copying a tree is deep: changing a nested item of the copy must not show in e.
    element deep = e;
    deep.at_path("a[0]").make_number() = 9;
    EXPECT_EQ(e.to_string(), "{\"a\":[1],\"n\":-3,\"s\":\"text\"}");
    EXPECT_EQ(deep.to_string(), "{\"a\":[9],\"n\":-3,\"s\":\"text\"}");
    element moved = std::move(deep);
    // A moved-from element is reliably null here, and the swap below depends on that.
    EXPECT_EQ(deep.kind(), zarnjson::kind_null);
    moved.swap(deep);
    EXPECT_EQ(moved.kind(), zarnjson::kind_null);
    EXPECT_EQ(deep.find("a[0]")->to_string(), "9");
}

TEST(zarnjson, member_paths) {
    element e;
    // Writing to index 3 of a missing member creates the array and fills 0 to 2 with null.
    element& last = e.at_path("x[3]");
    last.make_string() = "fourth";
    EXPECT_EQ(e.to_string(), "{\"x\":[null,null,null,\"fourth\"]}");
    // A plus sign inserts instead of overwriting, so the old items move up by one.
    e.at_path("x[+0]").make_number() = 0;
    EXPECT_EQ(e.to_string(), "{\"x\":[0,null,null,null,\"fourth\"]}");
    // In at_path empty brackets append, and a plus without a number inserts at the front. Hence 5
    // lands at the end and -1 at the start.
    e.at_path("x[]").make_number() = 5;
    e.at_path("x[+]").make_number() = -1;
    EXPECT_EQ(e.to_string(), "{\"x\":[-1,0,null,null,null,\"fourth\",5]}");
    e.at_path("y.z[1][0]").make_number() = 7;
    EXPECT_EQ(e.find("y.z")->to_string(), "[null,[7]]");

    // In find the empty brackets mean the last item, and nothing is created: a path that does not
    // fit yields null. The array now holds seven items, which makes 7 the first index out of
    // range.
    EXPECT_EQ(e.find("x[]")->to_string(), "5");
    EXPECT_EQ(e.find("x[5]")->to_string(), "\"fourth\"");
    EXPECT_EQ(e.find("x[7]"), nullptr);
    EXPECT_EQ(e.find("x[-2]"), nullptr);
    EXPECT_EQ(e.find("y[0]"), nullptr); // an index step on an object
    EXPECT_EQ(e.find("x.k"), nullptr);  // a key step on an array
    EXPECT_EQ(e.find(""), &e);
    EXPECT_EQ(e.find("y.z[1][0]")->to_string(), "7");
    element empty_array;
    empty_array.make_array();
    EXPECT_EQ(empty_array.find("[]"), nullptr);

    for (const char* bad : {"x[100000000]", "x[99999999999]", "x[-2]", "q[65536]"}) {
        // Each bad path gets its own copy, because at_path may build earlier steps before it
        // throws.
        element copy = e;
        try {
            copy.at_path(bad);
            ADD_FAILURE() << bad;
        } catch (const tarq::exception& x) {
            EXPECT_STREQ(x.what(), "invalid_path");
        }
    }
    element big;
    // The highest index allowed, giving 65536 items; "q[65536]" above is the first one refused.
    big.at_path("[65535]");
    EXPECT_EQ(big.array_items()->size(), 65536u);

    // A key step discards another kind.
    element n;
    n.make_number() = 1;
    n.at_path("k").make_string() = "v";
    EXPECT_EQ(n.to_string(), "{\"k\":\"v\"}");
}

TEST(zarnjson, erase) {
    // Expected texts list members in key order, so "n" comes before "o" although it is parsed
    // last. Empty brackets remove the last item, the empty step in "o..m" is skipped, and an empty
    // path turns the whole tree into null.
    const char* start = "{'a':[0,1,2,3,4],'o':{'k':1,'m':2},'n':5}";
    struct {
        const char* path;
        const char* after; // null: fails with invalid_path
    } cases[] = {
        {"a[5]", nullptr},
        {"a[4]", "{\"a\":[0,1,2,3],\"n\":5,\"o\":{\"k\":1,\"m\":2}}"},
        {"a[]", "{\"a\":[0,1,2,3],\"n\":5,\"o\":{\"k\":1,\"m\":2}}"},
        {"a[0]", "{\"a\":[1,2,3,4],\"n\":5,\"o\":{\"k\":1,\"m\":2}}"},
        {"a[-2]", nullptr},
        {"o.k", "{\"a\":[0,1,2,3,4],\"n\":5,\"o\":{\"m\":2}}"},
        {"o..m", "{\"a\":[0,1,2,3,4],\"n\":5,\"o\":{\"k\":1}}"},
        {"o.x", nullptr},
        {"x.k", nullptr},
        {"n[0]", nullptr},
        {"[0]", nullptr},
        {"n", "{\"a\":[0,1,2,3,4],\"o\":{\"k\":1,\"m\":2}}"},
        {"", "null"},
    };
    for (const auto& c : cases) {
        element e;
        e.parse(start);
        try {
            e.erase(c.path);
            EXPECT_NE(c.after, nullptr) << c.path;
            // EXPECT_NE does not end the test, so the null must be kept away from the comparison.
            if (c.after) {
                EXPECT_EQ(e.to_string(), c.after) << c.path;
            }
        } catch (const tarq::exception& x) {
            EXPECT_EQ(c.after, nullptr) << c.path;
            EXPECT_STREQ(x.what(), "invalid_path");
        }
    }
}

TEST(zarnjson, packet_round_trip) {
    element tree;
    tree.parse("{'a':[1,-2,'x',{'n':null}],'s':'\\u00e9','e':{},'z':[]}");
    tree.at_path("raw").make_raw() = "[7, 8]";
    tree.at_path("rawnb").make_raw_netbuf() = netbuf::from_string("{ \"q\":'r' }");
    tree.at_path("bin").make_binary() = netbuf::from_string("bytes");
    tree.at_path("min").make_number() = std::numeric_limits<int64_t>::min();
    // With keep_binary set, both strings and binaries come back as binary; without it both come
    // back as strings. The packet therefore does not preserve the difference between them.
    for (bool keep_binary : {false, true}) {
        netbuf packet;
        tree.push(packet);
        element back;
        back.pop(packet, keep_binary);
        EXPECT_TRUE(packet.empty());
        EXPECT_EQ(back.find("raw")->kind(), zarnjson::kind_array);
        EXPECT_EQ(back.find("rawnb")->kind(), zarnjson::kind_object);
        EXPECT_EQ(back.find("bin")->kind(),
                  keep_binary ? zarnjson::kind_binary : zarnjson::kind_string);
        EXPECT_EQ(back.find("s")->kind(),
                  keep_binary ? zarnjson::kind_binary : zarnjson::kind_string);
        // The tree's text still holds the raw parts with their own spacing and single quotes.
        // Parsing and writing it once more gives the normal form that the popped tree has.
        element expected;
        expected.parse(tree.to_string()); // kinds 5 and 7 come back parsed
        EXPECT_EQ(back.to_string(), expected.to_string());
    }
}

TEST(zarnjson, pop_refuses_bad_kinds_depth_and_short_packets) {
    // Takes the packet by value, since pop consumes what it reads.
    auto pop_failure = [](netbuf packet) -> std::string {
        element e;
        try {
            e.pop(packet);
        } catch (const tarq::exception& x) {
            return x.what();
        }
        return "no failure";
    };
    netbuf nine;
    netbuf_packet::push_int32(nine, 9);
    EXPECT_EQ(pop_failure(nine), ":Error in 'pop'");

    // 513 nested arrays: the innermost kind is pushed first.
    auto nested = [](int depth) {
        netbuf p;
        netbuf_packet::push_int32(p, zarnjson::kind_null);
        for (int i = 0; i < depth; ++i) {
            // A packet is read from the end that was pushed last, so the count goes in before the
            // kind for pop to see the kind first.
            netbuf_packet::push_ulong(p, 1);
            netbuf_packet::push_int32(p, zarnjson::kind_array);
        }
        return p;
    };
    EXPECT_EQ(pop_failure(nested(512)), "no failure");
    EXPECT_EQ(pop_failure(nested(513)), ":Error in 'pop'");

    // A count far beyond the packet fails on the packet, not on memory.
    netbuf huge;
    netbuf_packet::push_ulong(huge, std::numeric_limits<uint64_t>::max());
    netbuf_packet::push_int32(huge, zarnjson::kind_array);
    EXPECT_EQ(pop_failure(huge), "error parsing packet");

    // One null byte per element: a frame of nulls builds no more than the bound.
    auto nulls = [](std::size_t count) {
        netbuf p;
        p.append_string(std::string(count, '\0'));
        netbuf_packet::push_ulong(p, count);
        netbuf_packet::push_int32(p, zarnjson::kind_array);
        return p;
    };
    // The outer array counts towards the bound as well: max_pop_elements - 1 nulls plus the array
    // reach it exactly, and one more null exceeds it.
    EXPECT_EQ(pop_failure(nulls(element::max_pop_elements - 1)), "no failure");
    EXPECT_EQ(pop_failure(nulls(element::max_pop_elements)), ":Error in 'pop'");

    element bad_raw;
    // Raw text is parsed by the time push finishes, so an unclosed array already fails on the
    // sending side.
    bad_raw.make_raw() = "[";
    netbuf p;
    EXPECT_THROW(bad_raw.push(p), tarq::exception);
}

// ---- random trees against Python's json module ------------------------------------

class tree_maker {
  public:
    explicit tree_maker(uint32_t seed) : rng_(seed) {}

    // Builds a tree and, beside it, a Python expression of the same value.
    element make(int depth, std::string& python) {
        element e;
        // Beyond depth 3 only null, number and string can be picked. Containers thus sit at depths
        // 0 to 3, leaves at 4 at the latest, and the recursion ends.
        switch (depth > 3 ? pick(0, 2) : pick(0, 4)) {
        case 0:
            python += "None";
            break;
        case 1: {
            // About one number in four comes from the extreme values, which a range of a million
            // either way would never reach at its ends.
            const int64_t v = pick(0, 3) == 0
                                  ? extreme()
                                  : std::uniform_int_distribution<int64_t>(-1000000, 1000000)(rng_);
            e.make_number() = v;
            python += std::to_string(v);
            break;
        }
        case 2: {
            const std::string s = text(true);
            e.make_string() = s;
            python += py_string(s);
            break;
        }
        case 3: {
            python += "[";
            auto& items = e.make_array();
            for (int n = pick(0, 5); n > 0; --n) {
                items.push_back(make(depth + 1, python));
                // The comma after the last item is legal in a Python list or dict, so no special
                // case is needed.
                python += ",";
            }
            python += "]";
            break;
        }
        default: {
            python += "{";
            auto& members = e.make_object();
            for (int n = pick(0, 5); n > 0; --n) {
                const std::string key = text(false);
                // A repeated key is skipped before anything is added to the Python text, which
                // keeps both sides equal. The round still counts, so the object may end up smaller
                // than the number drawn.
                if (members.count(key)) continue;
                python += py_string(key) + ":";
                members[key] = make(depth + 1, python);
                python += ",";
            }
            python += "}";
            break;
        }
        }
        return e;
    }

  private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    int64_t extreme() {
        const int64_t values[] = {0, -1, std::numeric_limits<int64_t>::min(),
                                  std::numeric_limits<int64_t>::max()};
        return values[pick(0, 3)];
    }

    // Text with the characters the writer must escape and non-ASCII; values also get
    // ill-formed bytes (keys do not: two keys could then read the same).
    std::string text(bool ill_formed) {
        // No piece starts with a UTF-8 continuation byte, so the cut-off E2 82 stays ill-formed
        // whatever piece follows it.
        static const char* pieces[] = {"a",
                                       "Z",
                                       " ",
                                       "\"",
                                       "'",
                                       "&",
                                       "<",
                                       ">",
                                       "\\",
                                       "/",
                                       "\x01",
                                       "\x1F",
                                       "\x7F",
                                       "\n",
                                       "\xC3\xA9",
                                       "\xE2\x82\xAC",
                                       "\xF0\x9F\x98\x80",
                                       "\xEF\xBF\xBF",
                                       "\xFF",
                                       "\xE2\x82",
                                       "key",
                                       "0"};
        std::string s;
        for (int n = pick(0, 6); n > 0; --n) {
            const std::string piece = pieces[pick(0, static_cast<int>(std::size(pieces)) - 1)];
            if (ill_formed || (piece != "\xFF" && piece != "\xE2\x82")) s += piece;
        }
        return s;
    }

    static std::string py_string(const std::string& bytes) {
        // Hex avoids any quoting trouble in the expression, and 'ignore' drops ill-formed bytes
        // just as the writer does.
        return "bytes.fromhex('" + tarq_test::to_hex(bytes) + "').decode('utf-8','ignore')";
    }

    // Every pick advances this state, so adding or reordering picks changes all trees that follow
    // for the same seed.
    std::mt19937 rng_;
};

// Each input line is the hex of the JSON text, a tab, and the hex of the Python expression.
// Decoding the text as ASCII also demands that the writer escaped everything else, and the last
// check rejects raw tabs and line breaks, which json.loads would accept between values.
constexpr const char* json_oracle = R"(
import json, sys
for line in sys.stdin:
    text, expected = line.rstrip('\n').split('\t')
    text = bytes.fromhex(text).decode('ascii')
    ok = json.loads(text) == eval(bytes.fromhex(expected).decode('ascii'))
    print('ok' if ok and not any(c in text for c in '\t\r\n') else 'bad')
)";

TEST(zarnjson, written_trees_read_equal_in_python) {
    tree_maker maker(7);
    std::vector<std::string> lines, texts;
    for (int i = 0; i < 400; ++i) {
        std::string python;
        const element tree = maker.make(0, python);
        texts.push_back(tree.to_string());
        // In hex, neither side can contain the tab and newline that separate the fields and lines.
        lines.push_back(tarq_test::to_hex(texts.back()) + "\t" + tarq_test::to_hex(python));

        element again; // our own parser reads what the writer wrote
        again.parse(texts.back());
        // Comparing texts works despite the ill-formed bytes, because the first writing already
        // removed them.
        ASSERT_EQ(again.to_string(), texts.back());
    }
    const auto answers = tarq_test::run_python(json_oracle, lines);
    // Without Python the comparison is skipped, but the round trips through our own parser have
    // already been checked.
    if (!answers) GTEST_SKIP() << "no Python interpreter";
    ASSERT_EQ(answers->size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ((*answers)[i], "ok") << texts[i];
}

} // namespace
