/*
 * Checks the base64 decoder, the hex encoder, SHA-512, MD5 and the RSA signature check. Expected
 * values come from published vectors and from independent programs: Python encodes what the
 * decoder must turn back, and the coreutils hash the same file that is hashed here in pieces.
 * Random data comes from fixed seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/crypto/base64.h"
#include "foundation/crypto/md5.h"
#include "foundation/crypto/rsa_verify.h"
#include "foundation/crypto/sha512.h"
#include "foundation/io/netbuf.h"
#include "foundation/process/system_info.h"
#include "foundation/testing/fs_test_util.h"
#include "foundation/testing/python_oracle.h"
#include "foundation/text/hex.h"

namespace {

const std::string decode_error = "/xstd/base64/decode:Decode error";

// decode replaces the text it is given by the bytes. Taking the text by value keeps the caller's
// string as it was, so tests can still print it.
std::string decoded(std::string text, std::string_view alphabet = xstd::base64::standard_alphabet) {
    xstd::base64::decode(text, alphabet);
    return text;
}

// The sequence of mt19937 is fixed by the C++ standard, so a seed gives the same bytes on each
// platform. The cast keeps the low 8 bits of each number.
std::string random_bytes(std::size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen());
    return s;
}

std::string sha512_hex(const std::string& data) {
    xstd::sha512 hash;
    hash.update(data.data(), data.size());
    return xstd::hex::encode(hash.final());
}

// The last character of an alphabet is its padding sign. In the URL-safe example '-' is 62, '_' is
// 63 and '8' is 60: the bits 111110 111111 111100 give 0xfb and 0xff, and the two bits left over
// are dropped.
TEST(Base64, DecodesTheRfc4648Vectors) {
    struct {
        std::string text, bytes;
    } rows[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        // Fewer than four symbols after the last group, a final line end: ignored.
        {"Zm9vYg", "foo"},
        {"Zm9v\n", "foo"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(decoded(row.text), row.bytes) << row.text;
    // Another alphabet: RFC 4648's URL-safe one.
    EXPECT_EQ(decoded("-_8=", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
              "\xfb\xff");
}

TEST(Base64, RefusesBadText) {
    // Covers padding before the last group, too much of it, a blank and a symbol of the other
    // alphabet. Nothing may follow padding, not even a line end: "Zg==\n" is refused although
    // "Zm9v\n" passes.
    for (const std::string text :
         {"Zg==Zm9v", "Z===", "Zm 9v", "Zg=v", "Zm9=Zm9v", "Zg==\n", "+/8_"}) {
        EXPECT_EQ(tarq_test::failure_of([&] { decoded(text); }), decode_error) << text;
    }
}

TEST(Base64, MatchesPythonOnRandomBytes) {
    std::vector<std::string> lines;
    // Lengths 1, 2 and 3 give two, one and no padding signs. The length also serves as the seed.
    for (std::size_t n : {1u, 2u, 3u, 100u, 4096u})
        lines.push_back(tarq_test::to_hex(random_bytes(n, static_cast<uint32_t>(n))));
    const auto out = tarq_test::run_python(
        "import base64, sys\n"
        "for line in sys.stdin: print(base64.b64encode(bytes.fromhex(line.strip())).decode())\n",
        lines);
    if (!out) GTEST_SKIP() << "no Python";
    // Stops here if Python printed fewer lines, as the loop indexes both lists alike.
    ASSERT_EQ(out->size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(tarq_test::to_hex(decoded((*out)[i])), lines[i]);
}

TEST(Hex, TwoLowerCaseDigitsPerByte) {
    // The length is given because a plain C string would end at the zero byte. That byte must
    // still yield two digits.
    EXPECT_EQ(xstd::hex::encode(std::string("\x00\xab", 2)), "00ab");
    EXPECT_EQ(xstd::hex::encode("\x7f\x10\xff"), "7f10ff");
    EXPECT_EQ(xstd::hex::encode(""), "");
}

TEST(Digests, PublishedVectors) {
    // FIPS 180-4 examples for SHA-512.
    struct {
        // The 112-byte message leaves no room in its 128-byte block for the end mark and the
        // 16-byte length, so the padding spills into a second block. The million letters run
        // through many full blocks.
        std::string message, digest;
    } sha[] = {
        {"abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
             "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
         "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
        {std::string(1000000, 'a'),
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
         "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
    };
    // Prints ten characters at most, so that a failure does not dump a million letters.
    for (const auto& row : sha)
        EXPECT_EQ(sha512_hex(row.message), row.digest) << row.message.substr(0, 10);

    // The test suite of RFC 1321 for MD5.
    struct {
        std::string message, digest;
    } md5[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& row : md5)
        EXPECT_EQ(xstd::hex::encode(xstd::md5_digest(row.message)), row.digest) << row.message;
}

TEST(Digests, MatchTheCoreutilsOnRandomPieces) {
    tarq_test::temp_tree tree;
    // The extra 17 bytes leave a partial block at the end for final to handle.
    const std::string data = random_bytes(3 * 1024 * 1024 + 17, 9);
    const std::string file = tree.write("data", data);
    const std::string sha512sum = tarq::popen_read("sha512sum " + file);
    const std::string md5sum = tarq::popen_read("md5sum " + file);
    ASSERT_FALSE(sha512sum.empty() || md5sum.empty());

    // Pieces of random sizes, through update and through a netbuf of the same pieces.
    std::mt19937 gen(4);
    // Both objects see the same pieces, one directly and one through the netbuf, so a difference
    // between them points at update_netbuf.
    xstd::sha512 direct, chunked;
    netbuf buffer;
    for (std::size_t at = 0; at < data.size();) {
        // Pieces are 0 to 69999 bytes long and pay no heed to block borders. A length of 0 is
        // possible: it tests an empty update and the loop simply draws again. The last piece is
        // cut to what is left.
        const std::size_t n = std::min<std::size_t>(gen() % 70000, data.size() - at);
        direct.update(data.data() + at, n);
        buffer.append(netbuf::from_string(std::string_view(data).substr(at, n)));
        at += n;
    }
    xstd::crypto_hash_common::update_netbuf(chunked, buffer);
    // The tools print the digest, blanks and the file name; the part before the first blank is the
    // digest.
    const std::string expected = sha512sum.substr(0, sha512sum.find(' '));
    EXPECT_EQ(xstd::hex::encode(direct.final()), expected);
    EXPECT_EQ(xstd::hex::encode(chunked.final()), expected);
    EXPECT_EQ(xstd::hex::encode(xstd::md5_digest(data)), md5sum.substr(0, md5sum.find(' ')));

    // A digest after final starts with reset.
    direct.reset();
    // The object still holds the state of the long input until reset. The 16 digits are the start
    // of the "abc" digest above.
    direct.update("abc", 3);
    EXPECT_EQ(xstd::hex::encode(direct.final()).substr(0, 16), "ddaf35a193617aba");
}

TEST(RsaVerify, MalformedKeysAndSignaturesAreFalse) {
    // A 2-byte modulus length that claims more than the blob holds, and one
    // whose exponent length does.
    const uint8_t short_modulus[] = {0x02, 0x00, 0xC3, 0x01};
    const uint8_t short_exponent[] = {0x00, 0x01, 0xC3, 0x00, 0x03, 0x01, 0x00};
    const uint8_t signature[1] = {0};
    const uint8_t digest[64] = {};
    // Bad input must give false, not an exception or a read beyond the stated length. The last
    // call passes one byte, less than the 2-byte length field itself.
    EXPECT_FALSE(xstd::rsa_verify(short_modulus, sizeof short_modulus, signature, 1, digest, 64));
    EXPECT_FALSE(xstd::rsa_verify(short_exponent, sizeof short_exponent, signature, 1, digest, 64));
    EXPECT_FALSE(xstd::rsa_verify(nullptr, 0, signature, 1, digest, 64));
    EXPECT_FALSE(xstd::rsa_verify(short_modulus, 1, signature, 1, digest, 64));
}

} // namespace
