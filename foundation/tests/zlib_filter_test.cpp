// The zlib filters against Python's zlib and gzip modules.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/io/netbuf.h"
#include "foundation/io/zlib_filter.h"
#include "foundation/testing/fs_test_util.h"
#include "foundation/testing/python_oracle.h"

namespace {

constexpr uint64_t no_limit = UINT64_MAX;

// Empty, short, compressible and incompressible data.
std::vector<std::string> samples() {
    // The fixed seed gives the same samples on each call. Text draws from the generator before
    // noise does, so a change to the text loop also changes the noise bytes.
    std::mt19937 gen(11);
    std::string text, noise(200000, '\0');
    while (text.size() < 300000)
        text += "line " + std::to_string(gen() % 1000) + " of the clipboard\n";
    for (char& c : noise)
        c = static_cast<char>(gen());
    return {"", "hello hello hello", text, noise};
}

// Feeds data to push in pieces of random sizes.
template <class Push> void in_pieces(const std::string& data, uint32_t seed, Push push) {
    std::mt19937 gen(seed);
    for (std::size_t at = 0; at < data.size();) {
        // A piece holds 1 to 40000 bytes, clipped to what is left, so the 300000-byte text needs
        // at least eight pushes. Empty data leads to no push at all.
        const std::size_t n = std::min<std::size_t>(1 + gen() % 40000, data.size() - at);
        push(data.data() + at, n);
        at += n;
    }
}

std::string compressed(const std::string& data, bool gzip) {
    tarq::zlib_compress z(gzip);
    netbuf out;
    in_pieces(data, 3, [&](const char* p, std::size_t n) { z.push(out, p, n); });
    // For the empty sample push never ran, so the whole stream has to come from finish.
    z.finish(out);
    return out.to_string();
}

std::string decompressed(const std::string& data, bool gzip, uint64_t limit,
                         bool* finished = nullptr) {
    tarq::zlib_decompress z(gzip, limit);
    netbuf out;
    in_pieces(data, 5, [&](const char* p, std::size_t n) { z.push(out, p, n); });
    // Read after the last piece, because only then can the end of the stream have been seen.
    if (finished) *finished = z.finished();
    return out.to_string();
}

const char* mode_name(bool gzip) {
    return gzip ? "gzip" : "zlib";
}

TEST(ZlibFilter, PythonReadsOurStreams) {
    std::vector<std::string> lines, expected;
    for (const bool gzip : {false, true})
        for (const std::string& data : samples()) {
            const std::string stream = compressed(data, gzip);
            if (gzip) {
                ASSERT_GE(stream.size(), 2u);
                EXPECT_EQ(stream.substr(0, 2), "\x1f\x8b");
            }
            // One request per line: the mode, a space, the hex digits. The order of lines and
            // expected must match, since the answers are compared by position.
            lines.push_back(std::string(mode_name(gzip)) + " " + tarq_test::to_hex(stream));
            expected.push_back(tarq_test::to_hex(data));
        }
    // The script strips only the newline. An empty payload leaves "zlib " with its trailing space,
    // and split still yields two fields.
    const auto out = tarq_test::run_python(R"(
import gzip, sys, zlib
for line in sys.stdin:
    mode, data = line.rstrip('\n').split(' ')
    raw = bytes.fromhex(data)
    print((gzip.decompress(raw) if mode == 'gzip' else zlib.decompress(raw)).hex())
)",
                                           lines);
    if (!out) GTEST_SKIP() << "no Python";
    EXPECT_EQ(*out, expected);
}

TEST(ZlibFilter, WeReadPythonsStreams) {
    const std::vector<std::string> data = samples();
    std::vector<std::string> lines;
    for (const bool gzip : {false, true})
        for (const std::string& d : data)
            lines.push_back(std::string(mode_name(gzip)) + " " + tarq_test::to_hex(d));
    const auto out = tarq_test::run_python(R"(
import gzip, sys, zlib
for line in sys.stdin:
    mode, data = line.rstrip('\n').split(' ')
    raw = bytes.fromhex(data)
    print((gzip.compress(raw) if mode == 'gzip' else zlib.compress(raw, 9)).hex())
)",
                                           lines);
    if (!out) GTEST_SKIP() << "no Python";
    // The loop matches answers to samples by index alone, so a wrong line count has to stop the
    // test first.
    ASSERT_EQ(out->size(), lines.size());
    for (std::size_t i = 0; i < out->size(); ++i) {
        // The requests hold all zlib cases, then all gzip cases. With four samples, index 5 is
        // gzip and 5 % 4 picks sample 1.
        const bool gzip = i >= data.size();
        const std::string& original = data[i % data.size()];
        bool finished = false;
        // The limit is exactly the original size, which checks that output reaching the limit
        // still passes, even a limit of 0 for the empty sample.
        EXPECT_EQ(decompressed(tarq_test::from_hex((*out)[i]), gzip, original.size(), &finished),
                  original)
            << i;
        EXPECT_TRUE(finished) << i;
    }
}

TEST(ZlibFilter, EndedStreamTakesNoMore) {
    const std::string stream = compressed("payload", true);
    tarq::zlib_decompress z(true, no_limit);
    netbuf out;
    // Bytes after the end of the compressed stream are ignored.
    const std::string with_tail = stream + "trailing";
    EXPECT_TRUE(z.push(out, with_tail.data(), with_tail.size()));
    EXPECT_TRUE(z.finished());
    // Once the end was reached, push reports false even for a valid new stream, and the output
    // stays as it was.
    EXPECT_FALSE(z.push(out, stream.data(), stream.size()));
    EXPECT_EQ(out.to_string(), "payload");
}

TEST(ZlibFilter, OutputLimit) {
    const std::string zeros(10 * 1024 * 1024, '\0');
    const std::string bomb = compressed(zeros, false);
    // Deflate shrinks long runs by roughly 1000 to 1, so 10 MiB of zeros become about 10 KB. The
    // bound confirms that a small input stands for a huge output.
    ASSERT_LT(bomb.size(), 20000u);
    EXPECT_EQ(decompressed(bomb, false, zeros.size()).size(), zeros.size());

    for (const uint64_t limit : {uint64_t{zeros.size() - 1}, uint64_t{1024 * 1024}, uint64_t{0}}) {
        tarq::zlib_decompress z(false, limit);
        netbuf out;
        EXPECT_EQ(tarq_test::failure_of([&] { z.push(out, bomb.data(), bomb.size()); }),
                  ":Error in 'push'")
            << limit;
        // Output produced before the failure may remain in the buffer, but not beyond the limit.
        EXPECT_LE(out.size(), limit);
    }
}

TEST(ZlibFilter, BadDataFails) {
    tarq::zlib_decompress z(false, no_limit);
    netbuf out;
    // A zlib header names its method in the low four bits of the first byte. The letter t is 0x74,
    // giving 4, where zlib accepts only 8.
    const std::string junk = "this is not a zlib stream";
    EXPECT_EQ(tarq_test::failure_of([&] { z.push(out, junk.data(), junk.size()); }),
              ":Error in 'push'");
}

} // namespace
