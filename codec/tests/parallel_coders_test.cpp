// Large ZRLE rectangles are tiled and deflated in parts on the codec's pool,
// yet the connection still carries one zlib stream: Python's zlib and
// libvncclient, each with one inflate stream, must read every byte.
#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "codec/common/stream/zlib_stream.h"
#include "codec/common/thread_executor.h"
#include "codec/server/zrle_encoder.h"
#include "codec/testing/coder_rig.h"
#include "foundation/base/exception.h"
#include "foundation/io/deflate_chunks.h"
#include "foundation/task/parallel_for.h"
#include "foundation/testing/python_oracle.h"

namespace {

using vask::Rect;

// Repetitive words with small random numbers, which deflate shrinks well. The loop overshoots and
// the resize cuts to exactly n bytes, so a block's size is known; the same seed gives the same
// text.
std::string text_like(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n)
        s += "row " + std::to_string(rng() % 300) + (rng() % 5 ? " glyph " : " space ");
    s.resize(n);
    return s;
}

// Random bytes, which deflate can hardly shrink. Zero bytes occur among them, so the length must
// travel with the string.
std::string noise(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

// Blocks of both paths, small and large, compressible and not.
std::vector<std::string> mixed_blocks() {
    // The third block turns from noise to text partway through, and the fourth is a single
    // repeated byte.
    return {text_like(300000, 1),    text_like(2000, 2),  noise(200000, 3) + text_like(500000, 4),
            std::string(70000, 'z'), text_like(40000, 5), text_like(1 << 20, 6)};
}

// Drains the output after each block, so the result holds that block's bytes only. The results of
// successive calls on one compressor, joined in order, are one zlib stream.
std::string push_flushed(vask::stream_compress& c, const std::string& block,
                         const tarq::executor_pair& pool) {
    c.push_flushed(netbuf::from_string(block), pool);
    netbuf out;
    c.take_output(out);
    return out.to_string();
}

// Counts the bytes 00 00 ff ff that end a deflate sync flush. The explicit length 4 is needed:
// built from the bare literal, the string would stop at its first zero and be empty. The search
// resumes 4 bytes on, so matches do not overlap.
std::size_t sync_markers(const std::string& bytes) {
    std::size_t n = 0;
    for (std::size_t at = bytes.find(std::string("\0\0\xff\xff", 4)); at != std::string::npos;
         at = bytes.find(std::string("\0\0\xff\xff", 4), at + 4))
        ++n;
    return n;
}

TEST(ParallelDeflate, ChunkedBlocksInflateInPythonAsOneStream) {
    const std::vector<std::string> blocks = mixed_blocks();
    auto c = vask::stream_compress::create();
    std::vector<std::string> lines;
    // With a null buffer zlib returns the starting value of the checksum, to which the loop adds
    // each block.
    uLong adler = adler32(0, nullptr, 0);
    for (const std::string& block : blocks) {
        const std::string out = push_flushed(*c, block, vask::codec_thread_pool());
        // Large blocks were cut: a sync marker ends every chunk.
        if (block.size() >= 4 * tarq::deflate_chunks_threshold && tarq::parallel_width() > 1) {
            // A block left in one piece would show the single marker of its closing flush, so more
            // than one means it was cut. With a parallel width of 1 nothing is asked.
            EXPECT_GT(sync_markers(out), 1u) << "block of " << block.size();
        }
        // Hex keeps the binary output on one line per block, as the line-based script needs.
        lines.push_back(tarq_test::to_hex(out));
        adler = adler32(adler, reinterpret_cast<const Bytef*>(block.data()), uInt(block.size()));
    }
    // The checksum covers the uncompressed input of all blocks in order, so checksums computed for
    // separate chunks must combine to the same value.
    EXPECT_EQ(c->adler(), adler);

    const std::string script = "import sys, zlib\n"
                               "d = zlib.decompressobj()\n"
                               "for line in sys.stdin:\n"
                               "    print(d.decompress(bytes.fromhex(line.strip())).hex())\n";
    // The script keeps one decompressor for all lines, and each line must yield its entire block
    // at once; output held back until a later block would fail the comparison.
    const auto out = tarq_test::run_python(script, lines);
    // Comes after the marker and checksum checks, so those still run where Python is missing.
    if (!out) GTEST_SKIP() << "no Python interpreter";
    ASSERT_EQ(out->size(), blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i)
        EXPECT_TRUE(tarq_test::from_hex((*out)[i]) == blocks[i]) << "block " << i;
}

// Feeds the same blocks to two compressors, one using the pool and one running inline, and demands
// equal bytes each time. Thread timing and the number of workers may therefore not influence where
// a block is cut.
TEST(ParallelDeflate, OutputDependsOnTheInputOnlyAndClonesGoOn) {
    const std::vector<std::string> blocks = mixed_blocks();
    auto pooled = vask::stream_compress::create();
    auto inline_run = vask::stream_compress::create();
    for (const std::string& block : blocks)
        EXPECT_TRUE(push_flushed(*pooled, block, vask::codec_thread_pool()) ==
                    push_flushed(*inline_run, block, tarq::inline_executor()));

    // A clone carries the window the chunks left behind.
    auto twin = pooled->clone();
    EXPECT_EQ(twin->adler(), pooled->adler());
    const std::string next = text_like(400000, 7);
    EXPECT_TRUE(push_flushed(*pooled, next, vask::codec_thread_pool()) ==
                push_flushed(*twin, next, vask::codec_thread_pool()));
    // A small block with an empty executor pair follows the large one, so original and clone must
    // also agree when going from chunked output back to an ordinary push.
    const std::string small = text_like(3000, 8);
    EXPECT_TRUE(push_flushed(*pooled, small, {}) == push_flushed(*twin, small, {}));
}

TEST(ParallelDeflate, PartsRunOnceEachAndFailuresReachTheCaller) {
    // Runs 200 parts at width 1, at a few workers and at many; no part may be skipped or taken
    // twice.
    for (std::size_t width : {std::size_t{1}, std::size_t{4}, std::size_t{64}}) {
        std::vector<std::atomic<int>> runs(200);
        tarq::parallel_for(vask::codec_thread_pool(), runs.size(), width,
                           [&](std::size_t i) { runs[i].fetch_add(1); });
        // The counters are read as soon as parallel_for returns, so it must not return while a
        // part is still running.
        for (std::size_t i = 0; i < runs.size(); ++i)
            EXPECT_EQ(runs[i].load(), 1) << "part " << i << " at width " << width;
    }
    std::atomic<int> finished{0};
    EXPECT_THROW(tarq::parallel_for(vask::codec_thread_pool(), 50, 8,
                                    [&](std::size_t i) {
                                        if (i == 17) throw tarq::exception("part failed");
                                        finished.fetch_add(1);
                                    }),
                 tarq::exception);
    // Part 17 throws before it counts, and the other 49 must still finish. A failure does not
    // cancel the rest, and the exception reaches the caller only after they are done; otherwise
    // parts could still touch `finished` after it is gone.
    EXPECT_EQ(finished.load(), 49);
}

// Whole-frame rectangles (tiled and deflated in parts) between small ones,
// each update its own message, through one libvncclient stream and ours.
TEST(ParallelDeflate, LibVncClientAndOurDecoderReadParallelRectangles) {
    const vask_test::image frame =
        vask_test::make_image(vask_test::image_kind::text, 1920, 1080, 3);
    const vask_test::image other =
        vask_test::make_image(vask_test::image_kind::terminal, 1920, 1080, 4);
    const vask::PixelFormat pf = vask_test::format_888();
    // The order matters for the final comparison. The third update covers the whole first one, and
    // the fifth repeats the exact area of the fourth, so both decoders must end with the pixels of
    // `frame`.
    const std::vector<std::pair<const vask_test::image*, Rect>> updates = {
        {&other, {0, 0, 1920, 1080}},  {&frame, {10, 20, 30, 40}},    {&frame, {0, 0, 1920, 1080}},
        {&other, {100, 64, 900, 700}}, {&frame, {100, 64, 900, 700}}, {&frame, {5, 5, 70, 9}}};

    vask_test::encoder_rig rig(frame, pf);
    // Without a pool the large rectangles would not be coded in parts, and the test would pass
    // without testing that.
    ASSERT_TRUE(rig.state.coder_pool);
    const vnc_format vf = vask_test::to_vnc(pf);
    vnc_decoder* client = vnc_decoder_open(1920, 1080, &vf);
    ASSERT_NE(client, nullptr);
    // Declared outside the loop because its inflate state must carry on from one update to the
    // next, as the client's does.
    vask::rect_decoder_state ours;
    ours.format = pf;
    vask_test::memory_frame decoded(1920, 1080);
    for (const auto& [source, rect] : updates) {
        // Both images have the same dimensions, so switching the source takes only a new pixel
        // pointer.
        rig.context.data = source->bytes();
        rig.state.begin_update();
        vask::write_update_header(rig.out, false, 1);
        ASSERT_TRUE(vask::zrle_send_rect(rig.state, rig.context, rect));
        netbuf message = rig.take();
        // Copied before our decoder consumes the message, since the client needs it whole, update
        // header included.
        const std::string bytes = message.to_string();
        ASSERT_EQ(vnc_decoder_message(client, reinterpret_cast<const unsigned char*>(bytes.data()),
                                      bytes.size()),
                  0);
        message.consume_front(4); // our rectangle reader starts after the update header
        ASSERT_EQ(vask_test::decode_all(ours, decoded, message).size(), 1u);
    }
    // The terminal's rectangles were all painted over from `frame` again.
    const vask_test::image& want = frame;
    // Read while the client is still open; the comparison has to finish before vnc_decoder_close.
    const uint32_t* got = reinterpret_cast<const uint32_t*>(vnc_decoder_frame(client));
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < want.pixels.size(); ++i) {
        // The top byte carries no colour in this format, so it is masked off. Mismatches are
        // counted rather than reported singly, as a broken stream could spoil about two million
        // pixels.
        if ((got[i] & 0xFFFFFF) != want.pixels[i]) ++wrong;
        if ((decoded.pixels[i] & 0xFFFFFF) != want.pixels[i]) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
    vnc_decoder_close(client);
}

} // namespace
