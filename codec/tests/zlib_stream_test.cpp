/*
 * Data is deflated block by block and inflated again, by Python in one test and by the codec's own
 * reader in the others. A compressor and a decompressor each carry one zlib stream across many
 * blocks, so blocks must be inflated once each and in the order they were made. On the wire a
 * block follows its length, and the reader is told how many bytes the block may inflate to. The
 * tests separate data that has yet to arrive, reported as incomplete and open to a retry, from
 * data that is refused for good.
 */
#include <gtest/gtest.h>

#include <random>

#include "codec/common/stream/stream_in_zip.h"
#include "codec/common/stream/zlib_stream.h"
#include "codec/testing/test_util.h"
#include "foundation/base/exception.h"
#include "foundation/io/zlib_filter.h"
#include "foundation/testing/python_oracle.h"

using namespace vask;

namespace {

// Repeatable text: the same seed gives the same string, so a failure can be reproduced. The few
// distinct words make it shrink well.
std::string compressible(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n)
        s += "tile " + std::to_string(rng() % 50) + (rng() % 7 ? " same " : " other ");
    // The loop adds whole phrases and can overshoot, so the text is cut to exactly n.
    s.resize(n);
    return s;
}

// One rectangle's worth: pushed, sync-flushed, collected.
std::string deflate_block(stream_compress& c, const std::string& data) {
    // The flush has to come before the output is taken, or deflate may still hold back the end of
    // the data. The result depends on what c compressed earlier, so a later block cannot be
    // inflated on its own.
    c.push(data.data(), data.size());
    c.flush();
    netbuf out;
    c.take_output(out);
    return out.to_string();
}

// Turns the outcome into text that can be compared. A stream that merely waits for data gives
// "incomplete", which keeps it apart from a refusal; other exception types pass through.
std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const tarq::exception& e) {
        return e.what();
    } catch (const incomplete&) {
        return "incomplete";
    }
    return "none";
}

} // namespace

TEST(ZlibFilters, SyncFlushedPushesInflateInPythonAsOneStream) {
    // The 70,000 equal bytes are longer than deflate's 32 KiB window, and the short third input
    // follows them in the same stream.
    const std::vector<std::string> inputs = {compressible(5000, 1), std::string(70000, 'z') + "end",
                                             compressible(300, 3)};
    auto c = stream_compress::create();
    std::vector<std::string> lines;
    for (const std::string& in : inputs)
        lines.push_back(tarq_test::to_hex(deflate_block(*c, in)));

    // A single decompressobj handles all the lines, so the blocks must join into one stream. It
    // can print each block in full only because every block ends in a sync flush.
    const std::string script = "import sys, zlib\n"
                               "d = zlib.decompressobj()\n"
                               "for line in sys.stdin:\n"
                               "    print(d.decompress(bytes.fromhex(line.strip())).hex())\n";
    const auto out = tarq_test::run_python(script, lines);
    if (!out) GTEST_SKIP() << "no Python interpreter";
    // Has to stop the test here, since the loop below indexes the output by input number.
    ASSERT_EQ(out->size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i)
        EXPECT_EQ(tarq_test::from_hex((*out)[i]), inputs[i]) << "block " << i;
}

TEST(ZlibFilters, BlocksThroughTheZipStreamShareOneInflateStream) {
    // Both start empty and are filled on first use. They live outside the loop so that the second
    // and third blocks continue the streams begun by the first.
    tarq::refc_obj<stream_compress> compressor;
    tarq::refc_obj<stream_decompress> holder;
    mem_buf kept; // grows from the first block's size to the second's
    const std::vector<std::string> inputs = {compressible(3000, 5), compressible(100000, 6), "x"};
    for (const std::string& in : inputs) {
        zip_writer w(compressor);
        w.write(netbuf::from_string(in));
        w.flush();
        const std::string block = w.output().to_string();

        stream_out_nb wire;
        wire.set_compact(true);
        wire.write_compact_u32(static_cast<uint32_t>(block.size()));
        wire.write_bytes(block.data(), block.size());
        netbuf received = wire.take_buffer();

        stream_in_nb source(&received);
        // The length was written in compact form, so the source must be set to read it that way.
        source.set_compact(true);
        stream_in_zip zip(source, holder, in.size(), &kept);
        std::string got(in.size(), '\0');
        zip.read_bytes(got.data(), got.size());
        EXPECT_EQ(got, in);
        // False means that nothing is left: the zip reader moved the source past the length and
        // the whole block.
        EXPECT_FALSE(source.commit());
    }
    EXPECT_TRUE(compressor);
    EXPECT_TRUE(holder);
}

TEST(ZlibFilters, PartialBlockWaitsWithoutFeedingTheDecompressor) {
    tarq::refc_obj<stream_decompress> holder;
    auto c = stream_compress::create();
    const std::string in = compressible(2000, 9);
    const std::string block = deflate_block(*c, in);

    stream_out_nb wire;
    wire.write_u32(static_cast<uint32_t>(block.size())); // plain length: compact is off
    wire.write_bytes(block.data(), block.size() / 2);
    netbuf received = wire.take_buffer();
    {
        stream_in_nb source(&received);
        stream_in_zip zip(source, holder, in.size());
        EXPECT_EQ(zip.pending_length(), block.size());
        // The constructor accepts half a block and already knows its length; only reading from it
        // asks for the rest.
        EXPECT_THROW(zip.read_u8(), incomplete);
    }
    // Four bytes of length and half the block are still there because commit was not called. The
    // retry can therefore begin again at the length with new stream objects.
    EXPECT_EQ(received.size(), 4 + block.size() / 2); // nothing consumed
    received.append_string(block.substr(block.size() / 2));
    stream_in_nb source(&received);
    stream_in_zip zip(source, holder, in.size());
    std::string got(in.size(), '\0');
    zip.read_bytes(got.data(), got.size());
    // Works only if the first attempt gave the decompressor nothing, since the same holder would
    // otherwise see the first half twice.
    EXPECT_EQ(got, in);
}

TEST(ZlibFilters, PeerLengthsAreBounded) {
    tarq::refc_obj<stream_decompress> holder;
    // A length beyond what deflate can make of the rectangle's bytes.
    {
        stream_out_nb wire;
        // One more than 1,000 bytes can ever deflate to. No block follows, so the refusal has to
        // come from the length alone, in the constructor.
        wire.write_u32(deflate_worst_case(1000) + 1);
        netbuf nb = wire.take_buffer();
        stream_in_nb source(&nb);
        EXPECT_EQ(failure_of([&] { stream_in_zip zip(source, holder, 1000); }),
                  "compressed block too long");
    }
    // A small block that inflates beyond the rectangle.
    auto c = stream_compress::create();
    const std::string bomb = deflate_block(*c, std::string(1 << 20, '\0'));
    // The block must be shorter than the 4,096 bytes allowed below; otherwise the length check
    // could refuse it before any inflating is tested.
    ASSERT_LT(bomb.size(), 4096u);
    {
        stream_out_nb wire;
        wire.write_u32(static_cast<uint32_t>(bomb.size()));
        wire.write_bytes(bomb.data(), bomb.size());
        netbuf nb = wire.take_buffer();
        stream_in_nb source(&nb);
        stream_in_zip zip(source, holder, 4096);
        // One mebibyte of zeros against a limit of 4,096. The length is acceptable, so the error
        // appears at the first read and not at construction.
        EXPECT_EQ(failure_of([&] { zip.read_u8(); }), "inflated block too long");
    }
    // Data shorter than the rectangle needs, once inflated, cannot be retried.
    tarq::refc_obj<stream_decompress> fresh;
    auto c2 = stream_compress::create();
    const std::string short_block = deflate_block(*c2, "abc");
    stream_out_nb wire;
    wire.write_u32(static_cast<uint32_t>(short_block.size()));
    wire.write_bytes(short_block.data(), short_block.size());
    wire.write_u32(0); // an empty block
    netbuf nb = wire.take_buffer();
    stream_in_nb source(&nb);
    stream_in_zip zip(source, fresh, 100);
    char four[4];
    // "abc" gives three bytes and four are wanted. The block has arrived whole, so waiting cannot
    // help and the error is not incomplete.
    EXPECT_EQ(failure_of([&] { zip.read_bytes(four, 4); }), "compressed block too short");
    // Continues on the same source, where the zero length follows the first block.
    stream_in_zip empty(source, fresh, 100);
    EXPECT_EQ(failure_of([&] { empty.read_u8(); }), "compressed block too short");
}

TEST(ZlibFilters, CompressorLifeCycle) {
    // Never pushed: flush and end do nothing, and the clone is as fresh.
    auto idle = stream_compress::create();
    idle->flush();
    idle->end();
    netbuf nothing;
    idle->take_output(nothing);
    EXPECT_TRUE(nothing.empty());
    auto idle_clone = idle->clone();
    idle_clone->flush();
    idle_clone->take_output(nothing);
    EXPECT_TRUE(nothing.empty());

    // A clone continues the stream exactly as the original does.
    auto c = stream_compress::create();
    // The output is thrown away, but the compressor now has history, which the clone has to copy
    // for the next blocks to match byte for byte.
    deflate_block(*c, compressible(4000, 11));
    auto twin = c->clone();
    const std::string next = compressible(4000, 12);
    EXPECT_EQ(deflate_block(*c, next), deflate_block(*twin, next));

    // Flushing twice in a row is not a failure.
    c->flush();
    c->flush();

    // After end the next output starts a new zlib stream.
    c->end();
    const std::string restarted = deflate_block(*c, "again");
    ASSERT_GE(restarted.size(), 2u);
    // 0x78 is the usual first byte of a zlib header. Finding it at the front shows that nothing
    // from the ended stream comes before the new one.
    EXPECT_EQ(static_cast<uint8_t>(restarted[0]), 0x78);
    auto d = stream_decompress::create();
    mem_buf plain;
    // Returns the number of bytes made, at most 64 here; the text is built from that count and not
    // from the size of the buffer.
    const std::size_t made = d->inflate_block(reinterpret_cast<const uint8_t*>(restarted.data()),
                                              restarted.size(), 64, plain);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.data()), made), "again");
}

TEST(ZlibFilters, DecompressorRefusesGarbageAndStreamEnds) {
    mem_buf out;
    const auto inflate = [&out](stream_decompress& d, const std::string& bytes) {
        d.inflate_block(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 1000, out);
    };
    auto d = stream_decompress::create();
    // The first two bytes, 0x74 0x68, form 29,800, which is not a multiple of 31 as a zlib header
    // must be.
    const std::string garbage = "this is not deflate data";
    EXPECT_EQ(failure_of([&] { inflate(*d, garbage); }), ":Error in 'stream_'");
    // A refused stream stays refused.
    auto c = stream_compress::create();
    const std::string block = deflate_block(*c, "xyz");
    // The block itself is sound, so the error can only come from the state d was left in.
    EXPECT_EQ(failure_of([&] { inflate(*d, block); }), ":Error in 'stream_'");

    // The codec's stream never ends; a finished one is refused.
    tarq::zlib_compress whole(false);
    netbuf finished;
    whole.push(finished, "abc", 3);
    whole.finish(finished);
    const std::string bytes = finished.to_string();
    auto d2 = stream_decompress::create();
    EXPECT_EQ(failure_of([&] { inflate(*d2, bytes); }), ":Error in 'stream_'");

    // A header zlib refuses: a preset dictionary, which no ZRLE stream has.
    auto d3 = stream_decompress::create();
    // 0x78BB is 30,907 = 31 * 997, so the header passes its checksum, but bit 0x20 of the second
    // byte asks for a dictionary. The block's own two header bytes are dropped to make room.
    EXPECT_EQ(failure_of([&] { inflate(*d3, std::string("\x78\xbb", 2) + block.substr(2)); }),
              ":Error in 'stream_'");
}
