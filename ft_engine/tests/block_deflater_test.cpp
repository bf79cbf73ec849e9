// The sender's pieces against the receiver's one inflate stream: our own
// receiver's inflater and Python's zlib.decompressobj, each fed only the
// deflated pieces in order, must give back every piece, whether the pieces
// were deflated one by one or side by side on a pool, with raw pieces
// between them and the next call started before the last was taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/io/netbuf.h"
#include "foundation/testing/python_oracle.h"
#include "ft_engine/packets/packet_inflater.h"
#include "ft_engine/send/block_deflater.h"
#include "ft_engine/testing/transfer_helpers.h"
#include "ft_engine/transfer/ordered_executor.h"

namespace {

using ft_impl::block_deflater;

using ft_engine_test::random_bytes;
using ft_engine_test::text_bytes;

constexpr std::size_t kib = 1024;

struct piece_case {
    std::string raw;
    bool deflated; // what the trial must decide
};

// Calls of one stream, in order: each call's pieces as the sender reads them.
std::vector<std::vector<piece_case>> stream_calls() {
    std::vector<piece_case> run_of_text, alternating;
    for (uint32_t i = 0; i < 8; ++i)
        run_of_text.push_back({text_bytes(128 * kib, 10 + i), true});
    for (uint32_t i = 0; i < 6; ++i)
        alternating.push_back(i % 2 ? piece_case{text_bytes(128 * kib, 30 + i), true}
                                    : piece_case{random_bytes(128 * kib, 40 + i), false});
    return {
        {{random_bytes(128 * kib, 1), false}}, // the stream starts after a raw piece
        {{"ten bytes.", true}},                // too small to judge: deflated
        {{"", true}},
        run_of_text,
        {{text_bytes(4 * kib, 2), true}, {random_bytes(4 * kib, 3), false}},
        alternating,
        {{text_bytes(200 * kib, 4), true},
         {text_bytes(70 * kib, 5), true},
         {text_bytes(1, 6), true}},
    };
}

struct sent_piece {
    std::string raw, payload;
    bool compressed;
};

// Two calls in flight at once, as the sender keeps them: the second starts
// while the first may still be deflating.
std::vector<sent_piece> send_all(const tarq::executor_pair& pool) {
    block_deflater deflater(pool);
    const auto calls = stream_calls();
    std::vector<sent_piece> sent;
    std::size_t taken = 0;
    const auto take_one = [&] {
        const auto& call = calls[taken++];
        block_deflater::result r = deflater.take();
        EXPECT_TRUE(r.deflated);
        for (std::size_t i = 0; i < call.size(); ++i) {
            EXPECT_EQ(r.pieces[i].compressed, call[i].deflated)
                << "piece of " << call[i].raw.size() << " bytes";
            sent.push_back({call[i].raw, r.pieces[i].payload.to_string(), r.pieces[i].compressed});
        }
    };
    for (const auto& call : calls) {
        std::vector<block_deflater::piece> pieces(call.size());
        for (std::size_t i = 0; i < call.size(); ++i)
            pieces[i].raw = netbuf::from_string(call[i].raw);
        deflater.start(std::move(pieces));
        if (deflater.started() == 2) take_one();
    }
    while (deflater.started() > 0)
        take_one();
    return sent;
}

TEST(BlockDeflater, OneInflateStreamReadsThePiecesOneByOneOrSideBySide) {
    for (const bool with_pool : {false, true}) {
        SCOPED_TRACE(with_pool ? "side by side" : "one by one");
        const auto sent = send_all(with_pool ? ft::engine_pool() : tarq::executor_pair{});
        ft_impl::packet_inflater inflater;
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const sent_piece& p = sent[i];
            if (!p.compressed) {
                EXPECT_EQ(p.payload, p.raw) << i;
                continue;
            }
            if (!p.raw.empty()) {
                // A sync flush ends every deflated piece.
                ASSERT_GE(p.payload.size(), 4u);
                EXPECT_EQ(p.payload.substr(p.payload.size() - 4), std::string("\0\0\xff\xff", 4));
            }
            netbuf out;
            ASSERT_EQ(inflater.inflate(netbuf::from_string(p.payload),
                                       static_cast<int64_t>(p.raw.size()), out),
                      ft_impl::packet_inflater::result::ok)
                << i;
            EXPECT_EQ(out.to_string(), p.raw) << i;
            lines.push_back("h" + tarq_test::to_hex(p.payload) + " h" + tarq_test::to_hex(p.raw));
        }
        const auto answers = tarq_test::run_python(R"(
import sys, zlib
d = zlib.decompressobj()
for line in sys.stdin:
    payload, raw = (bytes.fromhex(part[1:]) for part in line.split())
    print("ok" if d.decompress(payload) == raw else "bad")
)",
                                                   lines);
        if (!answers) GTEST_SKIP() << "no Python";
        ASSERT_EQ(answers->size(), lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ((*answers)[i], "ok") << i;
    }
}

TEST(BlockDeflater, TheTrialTellsTextFromNoise) {
    const struct {
        std::string raw;
        bool worth;
    } cases[] = {
        {random_bytes(128 * kib, 7), false},
        {text_bytes(128 * kib, 8), true},
        {std::string(128 * kib, '\0'), true},
        {random_bytes(4 * kib, 9), false},
        {"a few bytes, too few to judge", true},
        // Half text: the sample looks further than the first slice.
        {random_bytes(64 * kib, 10) + text_bytes(64 * kib, 11), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ft_impl::worth_deflating(netbuf::from_string(c.raw)), c.worth)
            << c.raw.size() << " bytes";
}

} // namespace
