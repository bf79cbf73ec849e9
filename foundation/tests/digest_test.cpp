// xstd::md5 and xstd::sha256 through the digest interface: the published
// vectors, and the coreutils on random data fed in random pieces.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/crypto/md5.h"
#include "foundation/crypto/sha256.h"
#include "foundation/crypto/sha256_blocks.h"
#include "foundation/io/netbuf.h"
#include "foundation/process/system_info.h"
#include "foundation/testing/fs_test_util.h"
#include "foundation/testing/python_oracle.h"
#include "foundation/text/hex.h"

namespace {

// Ties a hash class to the command line tool that computes the same digest. make returns a new
// object per call, so callers never share hash state.
struct digest_kind {
    const char* name;
    const char* coreutil;
    std::function<std::unique_ptr<xstd::crypto_hash_common>()> make;
};

const digest_kind kinds[] = {
    {"md5", "md5sum", [] { return std::make_unique<xstd::md5>(); }},
    {"sha256", "sha256sum", [] { return std::make_unique<xstd::sha256>(); }},
};

// Digests the message in a single update on a fresh object and returns it as hex, the form used by
// both the tables and the tools.
std::string hex_of(const digest_kind& kind, const std::string& message) {
    auto hash = kind.make();
    hash->update(message.data(), message.size());
    return xstd::hex::encode(hash->final());
}

TEST(Digests, Md5AndSha256PublishedVectors) {
    // RFC 1321's test suite (md5); FIPS 180-4 examples and the NIST one-block,
    // padding-needs-a-second-block and exact-block messages (sha256).
    const std::string b56 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    // Padding needs one marker byte and an 8-byte length, so at most 55 bytes fit in a final
    // 64-byte block. The 56-byte message therefore spills into a second block (56 + 1 + 8 = 65),
    // and the 64-byte one gets a whole block of padding. The million bytes are exactly 15625
    // blocks.
    struct {
        const digest_kind& kind;
        std::string message, digest;
    } rows[] = {
        {kinds[0], "", "d41d8cd98f00b204e9800998ecf8427e"},
        {kinds[0], "a", "0cc175b9c0f1b6a831c399e269772661"},
        {kinds[0], "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {kinds[0], "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {kinds[0], "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {kinds[0], "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {kinds[0],
         "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {kinds[1], "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {kinds[1], "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {kinds[1], b56, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {kinds[1], std::string(64, 'a'),
         "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {kinds[1], std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(hex_of(row.kind, row.message), row.digest)
            << row.kind.name << " of " << row.message.size() << " bytes";
}

TEST(Digests, Md5AndSha256MatchTheCoreutilsOnRandomPieces) {
    tarq_test::temp_tree tree;
    // The fixed seed makes data and piece sizes the same on each run, so a failure can be
    // repeated.
    std::mt19937 gen(11);
    // 2 MiB is a multiple of 64, so 61 bytes are left over for the last block. That is more than
    // 55, and the padding needs one block more.
    std::string data(2 * 1024 * 1024 + 61, '\0');
    for (char& c : data)
        c = static_cast<char>(gen());
    const std::string file = tree.write("data", data);

    for (const auto& kind : kinds) {
        const std::string line = tarq::popen_read(std::string(kind.coreutil) + " " + file);
        ASSERT_FALSE(line.empty()) << kind.coreutil;
        // The tool prints the digest, then spaces and the file name, so the text before the first
        // space is the digest.
        const std::string expected = line.substr(0, line.find(' '));

        // The same random pieces straight into update and as the chunks of one netbuf.
        auto direct = kind.make(), chunked = kind.make();
        netbuf buffer;
        for (std::size_t at = 0; at < data.size();) {
            // Sizes run from 0 to 8999 and are capped by what is left. A size of 0 leaves the
            // position unchanged and simply feeds an empty piece, which must not alter the digest.
            const std::size_t n = std::min<std::size_t>(gen() % 9000, data.size() - at);
            direct->update(data.data() + at, n);
            buffer.append(netbuf::from_string(std::string_view(data).substr(at, n)));
            at += n;
        }
        xstd::crypto_hash_common::update_netbuf(*chunked, buffer);
        EXPECT_EQ(xstd::hex::encode(direct->final()), expected) << kind.name;
        EXPECT_EQ(xstd::hex::encode(chunked->final()), expected) << kind.name;

        // After final, reset starts a fresh digest.
        direct->reset();
        // A digest of "abc" that matches one from a new object shows that nothing of the 2 MiB
        // message is left in the state.
        direct->update("abc", 3);
        EXPECT_EQ(xstd::hex::encode(direct->final()), hex_of(kind, "abc")) << kind.name;
    }
}

// Both block transforms (the SHA extensions where the CPU has them, and mbed
// TLS's portable code) against Python's hashlib: every length around the one-
// and two-block padding cases, and large messages fed in uneven pieces.
TEST(Digests, Sha256MatchesHashlibOnBothTransforms) {
    std::mt19937 gen(23);
    std::vector<std::string> messages;
    for (std::size_t n = 0; n <= 300; ++n)
        messages.emplace_back(n, '\0');
    // The tails differ: 4096 is 64 full blocks, 65599 leaves 63 bytes over and the last length
    // leaves 13.
    for (std::size_t n : {4096u, 65599u, 1048576u + 13u})
        messages.emplace_back(n, '\0');
    std::vector<std::string> in;
    for (auto& m : messages) {
        for (char& c : m)
            c = static_cast<char>(gen());
        // Messages hold arbitrary bytes, newlines among them, so they travel as hex with one
        // message per line.
        in.push_back(tarq_test::to_hex(m));
    }
    const auto expected = tarq_test::run_python(
        "import sys, hashlib\n"
        "for line in sys.stdin:\n"
        "    print(hashlib.sha256(bytes.fromhex(line.strip())).hexdigest())\n",
        in);
    if (!expected) GTEST_SKIP() << "no Python";
    // Results are matched to messages by index, so a missing or extra output line would shift all
    // later comparisons.
    ASSERT_EQ(expected->size(), messages.size());

    // Read before the loop, which changes whether the accelerated transform is allowed.
    const bool cpu_has_them = xstd::sha256_blocks::accelerated();
    for (const bool accelerated : {true, false}) {
        if (accelerated && !cpu_has_them) continue;
        EXPECT_EQ(xstd::sha256_blocks::allow_accelerated(accelerated), accelerated);
        // Both objects serve all messages in turn, so each round also depends on reset clearing
        // the state that the previous final left.
        xstd::sha256 whole, split;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const std::string& m = messages[i];
            whole.reset();
            whole.update(m.data(), m.size());
            split.reset();
            for (std::size_t at = 0; at < m.size();) {
                // Pieces of 0 to 199 bytes make updates start and end in the middle of blocks,
                // with some covering several blocks at once. The unsplit digest next to it tells a
                // buffering error from a transform error.
                const std::size_t n = std::min<std::size_t>(gen() % 200, m.size() - at);
                split.update(m.data() + at, n);
                at += n;
            }
            EXPECT_EQ(xstd::hex::encode(whole.final()), (*expected)[i])
                << m.size() << " bytes, accelerated " << accelerated;
            EXPECT_EQ(xstd::hex::encode(split.final()), (*expected)[i])
                << m.size() << " bytes in pieces, accelerated " << accelerated;
        }
    }
    // The switch outlives this test, so it is put back on for whatever hashes next in the process.
    xstd::sha256_blocks::allow_accelerated(true);
}

} // namespace
