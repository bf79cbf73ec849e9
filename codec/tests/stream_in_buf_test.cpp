// vask::stream_in_buf fed the same messages in pieces of every size: the
// parse matches one of the whole input, each byte is moved a bounded number
// of times, and a short message is tried again only once it can get further.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/common/stream/stream_in_buf.h"
#include "codec/common/stream/stream_out.h"
#include "foundation/io/netbuf.h"

using namespace vask;

namespace {

// Kind 1: u16 and u32. Kind 2: compact length and that many bytes. Kind 3:
// u32 length and that many bytes, skipped.
std::string sample_messages() {
    stream_out_nb out;
    const std::size_t lengths[] = {0, 1, 127, 128, 5000, 70000, 300000, 1100000};
    for (std::size_t i = 0; i < std::size(lengths); ++i) {
        out.write_u8(1);
        out.write_u16(static_cast<uint16_t>(i * 257));
        out.write_u32(static_cast<uint32_t>(i * 0x01010101));
        out.write_u8(2);
        out.set_compact(true);
        out.write_compact_u32(static_cast<uint32_t>(lengths[i]));
        out.set_compact(false);
        for (std::size_t k = 0; k < lengths[i]; ++k)
            out.write_u8(static_cast<uint8_t>(k * 7 + i));
        out.write_u8(3);
        out.write_u32(static_cast<uint32_t>(lengths[i] / 2));
        for (std::size_t k = 0; k < lengths[i] / 2; ++k)
            out.write_u8(0xEE);
    }
    return out.take_buffer().to_string();
}

// One message, in a form a table can compare.
std::string parse_one(stream_in& in) {
    const uint8_t kind = in.read_u8();
    if (kind == 1) {
        const uint16_t a = in.read_u16();
        return "1:" + std::to_string(a) + "," + std::to_string(in.read_u32());
    }
    if (kind == 2) {
        in.set_compact(true);
        const uint32_t n = in.read_compact_u32();
        in.set_compact(false);
        in.check(n);
        std::string body(n, '\0');
        in.read_bytes(body.data(), n);
        uint64_t sum = 0;
        for (unsigned char c : body)
            sum = sum * 31 + c;
        return "2:" + std::to_string(n) + "," + std::to_string(sum);
    }
    const uint32_t n = in.read_u32();
    in.check(n);
    in.skip(n);
    return "3:" + std::to_string(n);
}

constexpr std::size_t messages_in_sample = 24;
// A kind-2 message reads at four points (kind, the two compact forms' checks,
// the body); no other kind reads at more.
constexpr std::size_t reads_per_message = 4;

// Smaller arrivals come as plain bytes, larger ones as netbufs.
constexpr std::size_t small_piece = 64;

struct fed {
    std::vector<std::string> parsed;
    std::size_t short_tries = 0;
    std::size_t left_in_arrivals = 0;
    uint64_t moved = 0;
};

// As the decoder reads its input: append, then parse whole messages until one runs short.
fed feed_in_pieces(const std::string& input, std::size_t piece) {
    fed out;
    stream_in_buf in;
    for (std::size_t at = 0; at < input.size(); at += piece) {
        const std::size_t n = std::min(piece, input.size() - at);
        if (piece < small_piece) {
            in.append(input.data() + at, n);
        } else {
            // Two netbuf pieces per arrival, so that appending walks them.
            netbuf data;
            data.append_bytes(input.data() + at, n / 2);
            netbuf tail;
            tail.append_bytes(input.data() + at + n / 2, n - n / 2);
            data.append(tail);
            in.append(data);
            out.left_in_arrivals += data.size();
        }
        if (!in.ready()) continue;
        try {
            while (in.commit())
                out.parsed.push_back(parse_one(in));
        } catch (const incomplete&) {
            ++out.short_tries;
        }
    }
    EXPECT_EQ(in.buffered(), 0u);
    out.moved = in.bytes_moved();
    return out;
}

TEST(StreamInBuf, PiecesOfAnySizeParseAsTheWhole) {
    const std::string input = sample_messages();
    stream_in_mem whole(input.data(), input.size());
    std::vector<std::string> expected;
    while (whole.avail() > 0)
        expected.push_back(parse_one(whole));
    ASSERT_EQ(expected.size(), messages_in_sample);

    for (std::size_t piece :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}, std::size_t{1460},
          std::size_t{16384}, std::size_t{1} << 20, input.size()}) {
        SCOPED_TRACE(piece);
        const fed f = feed_in_pieces(input, piece);
        EXPECT_EQ(f.parsed, expected);
        EXPECT_EQ(f.left_in_arrivals, 0u);
        // Growing by doubling and compacting only what was consumed: each
        // byte moves at most twice, where making the input contiguous on
        // every arrival would move it once per later piece.
        EXPECT_LE(f.moved, 2 * uint64_t{input.size()});
        // A message that ran short is tried again only once the read that
        // stopped it can be satisfied, however many pieces arrive meanwhile.
        EXPECT_LE(f.short_tries, reads_per_message * messages_in_sample);
    }
}

TEST(StreamInBuf, ShortReadRewindsOnAppendAndCommitDropsWhatWasRead) {
    stream_in_buf in;
    EXPECT_FALSE(in.commit());
    EXPECT_TRUE(in.ready());
    in.append("\x01\x02\x03", 3);
    EXPECT_EQ(in.read_u16(), 0x0102);
    EXPECT_THROW(in.read_u32(), incomplete);
    EXPECT_FALSE(in.ready()); // 2 read and 4 wanted: 6 bytes
    in.append("\x04\x05", 2);
    EXPECT_FALSE(in.ready());
    EXPECT_EQ(in.avail(), 5u); // rewound to the first uncommitted byte
    in.append("\x06", 1);
    EXPECT_TRUE(in.ready());
    EXPECT_EQ(in.read_u16(), 0x0102);
    EXPECT_EQ(in.read_u32(), 0x03040506u);
    EXPECT_FALSE(in.commit());
    EXPECT_EQ(in.buffered(), 0u);

    in.append("abcdefgh", 8);
    in.skip(5);
    EXPECT_TRUE(in.commit());
    EXPECT_EQ(in.buffered(), 3u);
    in.clear();
    EXPECT_EQ(in.avail(), 0u);
    EXPECT_FALSE(in.commit());
}

// A message that announced its size is given its whole block when the next
// piece arrives: what came before it moves once, the rest never.
TEST(StreamInBuf, AnnouncedSizeIsReservedAtOnce) {
    constexpr uint32_t body = 3u << 20;
    stream_out_nb out;
    out.write_u8(3);
    out.write_u32(body);
    const std::string header = out.take_buffer().to_string();
    stream_in_buf in;
    in.append(header.data(), header.size());
    EXPECT_TRUE(in.commit());
    EXPECT_THROW(parse_one(in), incomplete);
    const std::string piece(64 << 10, '\xEE');
    for (uint32_t sent = 0; sent < body; sent += uint32_t(piece.size())) {
        EXPECT_FALSE(in.ready());
        in.append(piece.data(), std::min<std::size_t>(piece.size(), body - sent));
    }
    EXPECT_TRUE(in.ready());
    EXPECT_EQ(parse_one(in), "3:" + std::to_string(body));
    EXPECT_LE(in.bytes_moved(), header.size());
}

} // namespace
