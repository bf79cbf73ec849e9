/*
 * The tests push numbers and byte runs through the output streams and compare the exact bytes,
 * then feed bytes to the input streams and compare values, positions and what is left. The number
 * table drives both directions from one list of wire bytes. The reading tests show that a failed
 * read raises incomplete without moving, and that the underlying netbuf shrinks only at commit.
 * The writing tests cover space reserved ahead of the data, which flush trims, and a fixed block
 * that cannot grow.
 */
#include <gtest/gtest.h>

#include "codec/common/stream/stream_in.h"
#include "codec/common/stream/stream_out.h"
#include "codec/testing/test_util.h"
#include "foundation/base/exception.h"

using namespace vask;
using vask_test::bytes;
using vask_test::written_by;

namespace {

enum class field { u32, u16, s16 };

// One row serves two checks: wire is what the writer must produce and, separately, what the reader
// is given. Rows whose value cannot survive the trip set read_differs and read_back.
struct number_case {
    field kind;
    bool compact;
    int64_t value; // written (unless write is false) and expected back
    bytes wire;
    // False for rows that only the reader accepts: 5 fits in one byte, so the writer never
    // produces the five-byte form listed for it.
    bool write = true;
    int64_t read_back = 0; // when different from value
    // A flag of its own is needed because 0 is a real read_back: -32768 goes out as 0x01 and reads
    // as 0.
    bool read_differs = false;
};

// The leading bits of the first byte give the length: 0x80 0x80 is (0x00 << 8) + 0x80 = 128, and
// 0xC0 0x40 0x00 is 0x40 << 8 = 16384. Signed values put the magnitude above a sign bit, so 5
// becomes 10 (0x0A) and -2 becomes 2 * 2 + 1 = 5.
const number_case number_cases[] = {
    {field::u32, true, 0, {0x00}},
    {field::u32, true, 127, {0x7F}},
    {field::u32, true, 128, {0x80, 0x80}},
    {field::u32, true, 16383, {0xBF, 0xFF}},
    {field::u32, true, 16384, {0xC0, 0x40, 0x00}},
    {field::u32, true, 0x1FFFFF, {0xDF, 0xFF, 0xFF}},
    {field::u32, true, 0x200000, {0xE0, 0x00, 0x20, 0x00, 0x00}},
    {field::u32, true, 0xFFFFFF11, {0xE0, 0xFF, 0xFF, 0xFF, 0x11}}, // encoding -239
    // Any first byte from 0xE0 on takes the next four bytes.
    {field::u32, true, 5, {0xF3, 0x00, 0x00, 0x00, 0x05}, false},
    {field::u32, true, 256, {0xF7, 0x00, 0x00, 0x01, 0x00}, false},
    {field::u32, false, 5, {0x00, 0x00, 0x00, 0x05}},
    {field::u16, false, 5, {0x00, 0x05}},
    {field::u16, true, 0x12345, {0xA3, 0x45}, true, 0x2345, true}, // taken modulo 65,536
    {field::s16, true, 0, {0x00}},
    {field::s16, true, 1, {0x02}},
    {field::s16, true, -1, {0x03}},
    {field::s16, true, 5, {0x0A}},
    {field::s16, true, -2, {0x05}},
    {field::s16, true, 32767, {0xC0, 0xFF, 0xFE}},
    {field::s16, true, -32767, {0xC0, 0xFF, 0xFF}},
    {field::s16, true, -32768, {0x01}, true, 0, true},
    {field::s16, false, -2, {0xFF, 0xFE}},
};

} // namespace

TEST(CompactNumbers, VectorsWriteAndReadBack) {
    for (const number_case& c : number_cases) {
        SCOPED_TRACE(::testing::Message() << "value " << c.value << " compact " << c.compact);
        if (c.write) {
            // The mode goes to written_by, which sets it on the stream before the lambda runs.
            const bytes got = written_by(
                [&](stream_out& out) {
                    switch (c.kind) {
                    case field::u32:
                        out.write_compact_u32(static_cast<uint32_t>(c.value));
                        break;
                    case field::u16:
                        out.write_compact_u16(static_cast<uint32_t>(c.value));
                        break;
                    case field::s16:
                        out.write_compact_s16(static_cast<int32_t>(c.value));
                        break;
                    }
                },
                c.compact);
            EXPECT_EQ(got, c.wire);
        }
        // Reads the table's bytes rather than got, so a writer failure does not spill over into
        // the reader's check.
        stream_in_mem in(c.wire.data(), c.wire.size());
        // Nothing on the wire tells the compact form from the fixed one; the reader must be set to
        // the mode the bytes were made in.
        in.set_compact(c.compact);
        // 64 bits hold both 0xFFFFFF11 as a positive number and the negative s16 values.
        int64_t back = 0;
        switch (c.kind) {
        case field::u32:
            back = in.read_compact_u32();
            break;
        case field::u16:
            back = in.read_compact_u16();
            break;
        case field::s16:
            back = in.read_compact_s16();
            break;
        }
        EXPECT_EQ(back, c.read_differs ? c.read_back : c.value);
        // A right value with bytes left over would mean that the reader took the wrong length.
        EXPECT_EQ(in.avail(), 0u);
    }
}

TEST(CompactNumbers, EveryValueRoundTripsInShortestForm) {
    // Samples 0, 1, 4, 13, 40, 121, 364 and so on up to 1,743,392,200. The counter is 64 bits wide
    // so that the next step passes the limit instead of wrapping round.
    for (uint64_t v = 0; v <= 0xFFFFFFFFull; v = v * 3 + 1) {
        stream_out_nb out;
        out.set_compact(true);
        out.write_compact_u32(static_cast<uint32_t>(v));
        const std::string wire = out.take_buffer().to_string();
        // One, two and three bytes carry 7, 14 and 21 bits; there is no four-byte form, so
        // 0x200000 already takes five.
        const std::size_t expected = v <= 0x7F ? 1 : v <= 0x3FFF ? 2 : v <= 0x1FFFFF ? 3 : 5;
        EXPECT_EQ(wire.size(), expected) << v;
        EXPECT_EQ(out.written(), expected);
        stream_in_mem in(wire.data(), wire.size());
        in.set_compact(true);
        EXPECT_EQ(in.read_compact_u32(), v);
    }
}

// With three bytes present, neither check(4) nor read_u32 may consume anything, so a caller can
// retry once more data has arrived. The failed second read_u16 likewise leaves the 3 for read_u8.
TEST(StreamIn, ShortReadThrowsIncompleteAndKeepsPosition) {
    const bytes b = {1, 2, 3};
    netbuf nb;
    nb.append_bytes(b.data(), b.size());
    stream_in_nb in(&nb);
    const uint8_t* before = in.position();
    EXPECT_THROW(in.check(4), incomplete);
    EXPECT_THROW(in.read_u32(), incomplete);
    EXPECT_EQ(in.position(), before);
    EXPECT_EQ(in.read_u16(), 0x0102);
    EXPECT_THROW(in.read_u16(), incomplete);
    EXPECT_EQ(in.read_u8(), 3);
}

// The result of commit says whether bytes remain after the read ones are dropped, so it is false
// for a stream without a netbuf, for an empty one and after the last byte.
TEST(StreamIn, CommitDropsWhatWasRead) {
    stream_in_nb never_set;
    EXPECT_FALSE(never_set.commit());

    netbuf empty;
    stream_in_nb on_empty(&empty);
    EXPECT_FALSE(on_empty.commit());

    netbuf nb = netbuf::from_string("abcdefgh");
    stream_in_nb in(&nb);
    EXPECT_TRUE(in.commit()); // nothing read yet
    char five[5];
    in.read_bytes(five, 5);
    EXPECT_TRUE(in.commit());
    EXPECT_EQ(nb.to_string(), "fgh");
    in.skip(3);
    EXPECT_FALSE(in.commit());
    EXPECT_TRUE(nb.empty());
}

TEST(StreamIn, SkipAndBytes) {
    const std::string s = "0123456789";
    stream_in_mem in(s.data(), s.size());
    in.skip(0);
    // Zero and negative counts do not move the stream: after skip(2) the next bytes are "234", not
    // something earlier.
    in.skip(-5);
    in.skip(2);
    char out[3];
    in.read_bytes(out, 3);
    EXPECT_EQ(std::string(out, 3), "234");
    EXPECT_EQ(in.avail(), 5u);
    EXPECT_THROW(in.skip(6), incomplete);
}

TEST(StreamOut, ReservesWholeUnitsAndFlushTrims) {
    stream_out_nb out;
    EXPECT_EQ(out.check(1), 131072u);
    out.write_u8(7);
    out.flush();
    EXPECT_EQ(out.buffer().size(), 1u);

    stream_out_nb one_short;
    // One unit is 131,072 bytes, yet a request for 131,071 already gets two, so a request just
    // below the unit size must not be expected to stay within one.
    EXPECT_EQ(one_short.check(131071), 262144u);
    stream_out_nb whole;
    EXPECT_EQ(whole.check(131072), 262144u);
    // Reserved space is part of the buffer until flush cuts it back to the bytes written, here
    // none.
    whole.flush();
    EXPECT_EQ(whole.buffer().size(), 0u);
}

TEST(StreamOut, PrimitivesCountEveryByte) {
    // Two joined pieces, so write_netbuf has to walk a chain; the last check shows that it leaves
    // its source intact.
    netbuf pieces = netbuf::from_string("xy");
    pieces.append(netbuf::from_string("z"));
    const bytes got = written_by([&](stream_out& out) {
        out.write_u8(1);
        out.write_u16(0x0203);
        out.write_u32(0x04050607);
        out.pad(2);
        out.write_netbuf(pieces);
        out.write_bytes("!", 1);
        EXPECT_EQ(out.written(), 1u + 2 + 4 + 2 + 3 + 1);
    });
    EXPECT_EQ(got, (bytes{1, 2, 3, 4, 5, 6, 7, 0, 0, 'x', 'y', 'z', '!'}));
    EXPECT_EQ(pieces.to_string(), "xyz");
}

TEST(StreamOut, LargeWritesSpanReservations) {
    // 300,000 bytes exceed two units of 131,072, so the write cannot fit in the first reservation.
    std::string big(300000, 'q');
    stream_out_nb out;
    out.write_u8('<');
    out.write_bytes(big.data(), big.size());
    out.write_u8('>');
    EXPECT_EQ(out.take_buffer().to_string(), "<" + big + ">");
    EXPECT_TRUE(out.buffer().empty());
}

TEST(StreamOut, MemoryFormRefusesToOverrun) {
    uint8_t block[3];
    stream_out_mem out(block, sizeof block);
    out.write_u16(0xABCD);
    try {
        // Two bytes are needed and one is free. The refusal must not use up that byte, since the
        // write_u8 below still has to fit.
        out.write_u16(1);
        FAIL();
    } catch (const tarq::exception& e) {
        EXPECT_STREQ(e.what(), "stream_out_mem: no room");
    }
    out.write_u8(0xEF);
    EXPECT_EQ(out.used(), 3u);
    EXPECT_EQ(block[0], 0xAB);
    EXPECT_EQ(block[2], 0xEF);
}
