// json_verify against signatures made by openssl: a 4096-bit key generated at
// test time, PKCS#1 v1.5 over the raw SHA-512 digest of the writer's text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "foundation/crypto/json_verify.h"
#include "foundation/json/zarnjson.h"
#include "foundation/process/system_info.h"
#include "foundation/testing/fs_test_util.h"
#include "foundation/testing/log_capture.h"
#include "foundation/testing/python_oracle.h"

namespace {

// Shared by all cases in which no signature bytes can be obtained: missing, empty, undecodable or
// not a string.
const std::string missing_line = "json_verify: missing signature or not base64";

// Big-endian bytes of a decimal number that fits 64 bits.
std::string big_endian(uint64_t v) {
    std::string bytes;
    for (; v != 0; v >>= 8)
        bytes.insert(bytes.begin(), static_cast<char>(v & 0xFF));
    return bytes;
}

// The length takes two bytes, high byte first, so number may hold at most 65535 bytes. The 512
// bytes of a 4096-bit modulus get the prefix 02 00.
std::string length_prefixed(const std::string& number) {
    return std::string{static_cast<char>(number.size() >> 8),
                       static_cast<char>(number.size() & 0xFF)} +
           number;
}

class JsonVerify : public testing::Test {
  protected:
    // Runs once for the suite, because making a 4096-bit key is slow. Each early return leaves
    // blob_ empty, and SetUp then skips the tests.
    static void SetUpTestSuite() {
        if (std::system("command -v openssl >/dev/null 2>&1") != 0) return;
        tree_ = new tarq_test::temp_tree;
        key_ = tree_->path("key.pem");
        if (std::system(("openssl genrsa -out " + key_ + " 4096 2>/dev/null").c_str()) != 0) return;
        // "Modulus=<hex>" and "publicExponent: 65537 (0x10001)"
        const std::string modulus =
            tarq::popen_read("openssl rsa -in " + key_ + " -noout -modulus");
        const std::string text =
            tarq::popen_read("openssl rsa -in " + key_ + " -noout -text | grep publicExponent");
        const auto colon = text.find(':');
        if (modulus.rfind("Modulus=", 0) != 0 || colon == std::string::npos) return;
        // Parsing starts after the colon and stops at the space before the parenthesis, which
        // gives 65537.
        const uint64_t exponent = std::strtoull(text.c_str() + colon + 1, nullptr, 10);
        // The key blob is the modulus and then the exponent, each with its length in front: 2 +
        // 512 + 2 + 3 = 519 bytes for this key.
        blob_ = length_prefixed(tarq_test::from_hex(modulus.substr(8))) +
                length_prefixed(big_endian(exponent));
    }
    static void TearDownTestSuite() {
        // tree_ is still null when openssl was not found, and delete accepts that.
        delete tree_;
        tree_ = nullptr;
    }
    void SetUp() override {
        if (blob_.empty()) GTEST_SKIP() << "no openssl to make a key";
    }

    // The base64 signature of text, made by openssl alone.
    static std::string sign(const std::string& text) {
        // Passing the text through a file keeps its quotes and other special characters away from
        // the shell.
        const std::string in = tree_->write("text", text);
        const std::string digest = tree_->path("digest"), signature = tree_->path("signature");
        const std::string commands = "openssl dgst -sha512 -binary -out " + digest + " " + in +
                                     " && openssl pkeyutl -sign -inkey " + key_ +
                                     " -pkeyopt rsa_padding_mode:pkcs1 -in " + digest + " -out " +
                                     signature + " && openssl base64 -A -in " + signature;
        return tarq::popen_read(commands);
    }
    static zarnjson::element signed_copy(const zarnjson::element& object) {
        zarnjson::element copy(object);
        // The signature covers the text of object, which does not have the new member yet. Signing
        // copy after adding it would cover a different text.
        copy.at_path("signature").make_string() = sign(object.to_string());
        return copy;
    }
    static zarnjson::element parsed(const std::string& text) {
        zarnjson::element e;
        e.parse(text);
        return e;
    }

    static inline tarq_test::temp_tree* tree_ = nullptr;
    static inline std::string key_, blob_;
};

// The escaped letter and the characters <&> make the writer's own escaping matter, since the
// signature is made over its output and not over this text.
const std::string manifest_text =
    R"({"name":"agent","version":3,"files":[{"path":"bin/agent","md5":"0cc175b9"}],)"
    R"("commands":{"start":"bin/agent --session"},"note":"h\u00e9llo <&>"})";

TEST_F(JsonVerify, SignedManifestVerifiesAndAnyChangeBreaksIt) {
    const zarnjson::element manifest = signed_copy(parsed(manifest_text));
    // The unchanged copy has to verify first, or the refusals below would prove nothing.
    ASSERT_TRUE(json_verify(manifest, blob_));

    // Covers values at the top level, in an array and in a nested object, as well as an added
    // member, even an empty one, and a removed one.
    const std::function<void(zarnjson::element&)> changes[] = {
        [](zarnjson::element& e) { e.at_path("name").make_string() = "agent2"; },
        [](zarnjson::element& e) { e.at_path("version").make_number() = 4; },
        [](zarnjson::element& e) { e.at_path("files[0].path").make_string() = "bin/other"; },
        [](zarnjson::element& e) { e.at_path("commands.start").make_string() = "/bin/sh"; },
        [](zarnjson::element& e) { e.at_path("note").make_string() = "hello <&>"; },
        [](zarnjson::element& e) { e.at_path("extra").make_string() = ""; },
        [](zarnjson::element& e) { e.erase("note"); },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        zarnjson::element changed(manifest);
        changes[i](changed);
        EXPECT_FALSE(json_verify(changed, blob_)) << "change " << i;
    }
}

TEST_F(JsonVerify, MemberOrderDoesNotMatter) {
    zarnjson::element forward, backward;
    for (const char* key : {"a", "b", "c"})
        forward.at_path(key).make_string() = key;
    for (const char* key : {"c", "b", "a"})
        backward.at_path(key).make_string() = key;
    const zarnjson::element signed_forward = signed_copy(forward);
    // The writer produces the same text for both insertion orders, which is why the signature of
    // one object also fits the other.
    EXPECT_EQ(forward.to_string(), backward.to_string());
    backward.at_path("signature").make_string() = signed_forward.get_string_at("signature", "");
    EXPECT_TRUE(json_verify(signed_forward, blob_));
    EXPECT_TRUE(json_verify(backward, blob_));
}

TEST_F(JsonVerify, MissingOrUndecodableSignature) {
    const zarnjson::element manifest = parsed(manifest_text);
    const std::function<void(zarnjson::element&)> signatures[] = {
        [](zarnjson::element&) {},
        [](zarnjson::element& e) { e.at_path("signature").make_string() = ""; },
        [](zarnjson::element& e) { e.at_path("signature").make_string() = "not base64!"; },
        [](zarnjson::element& e) { e.at_path("signature").make_number() = 7; },
    };
    for (std::size_t i = 0; i < std::size(signatures); ++i) {
        zarnjson::element e(manifest);
        signatures[i](e);
        // A new capture for each case, so a line logged by an earlier one cannot satisfy the
        // check.
        tarq_test::log_capture log;
        EXPECT_FALSE(json_verify(e, blob_)) << i;
        EXPECT_TRUE(log.has(missing_line)) << i;
    }
}

TEST_F(JsonVerify, KeyBlobsAndSignaturesWhoseLengthsLie) {
    const zarnjson::element manifest = signed_copy(parsed(manifest_text));
    // The modulus length from the blob's first two bytes, 512 here. It locates the exponent's
    // length field behind the modulus.
    const std::size_t n = (static_cast<uint8_t>(blob_[0]) << 8) | static_cast<uint8_t>(blob_[1]);
    std::string long_modulus = blob_, long_exponent = blob_;
    // The length becomes 513, so the modulus swallows the first byte of the exponent's prefix. The
    // next two bytes, 03 01, then read as an exponent length of 769 with only two bytes left.
    long_modulus[1] = static_cast<char>(long_modulus[1] + 1);
    // This is the low byte of the exponent's length: 3 becomes 11, while three bytes remain.
    long_exponent[3 + n] = static_cast<char>(long_exponent[3 + n] + 8);
    EXPECT_FALSE(json_verify(manifest, long_modulus));
    EXPECT_FALSE(json_verify(manifest, long_exponent));
    EXPECT_FALSE(json_verify(manifest, blob_.substr(0, blob_.size() - 1)));
    EXPECT_TRUE(json_verify(manifest, blob_ + "trailing bytes are ignored"));

    // A signature one byte short of the modulus.
    zarnjson::element short_signature(manifest);
    const std::string full = tree_->write("full", short_signature.get_string_at("signature", ""));
    // Cuts the decoded signature from 512 to 511 bytes and encodes it again. The base64 stays
    // valid, so it is the length and not the decoding that is refused.
    short_signature.at_path("signature").make_string() =
        tarq::popen_read("openssl base64 -d -A -in " + full + " | head -c 511 | openssl base64 -A");
    EXPECT_FALSE(json_verify(short_signature, blob_));
}

// The writer drops ill-formed UTF-8, so the ill-formed object writes the same
// text as the well-formed one that was signed; it must not verify with that signature.
TEST_F(JsonVerify, IllFormedUtf8IsRefused) {
    // The bad bytes are 0xFF, which never occurs in UTF-8, an overlong form and an encoded
    // surrogate, placed in a value, a member name and a nested array. The literals are split
    // because a following b would be read as another hex digit of the escape.
    struct {
        std::string good, bad;
    } rows[] = {
        {R"({"name":"ab"})", "{\"name\":\"a\xff"
                             "b\"}"},
        {R"({"ab":1})", "{\"a\xc0\xaf"
                        "b\":1}"},
        {R"({"list":["x",["ab"]]})", "{\"list\":[\"x\",[\"a\xed\xa0\x80"
                                     "b\"]]}"},
    };
    for (const auto& row : rows) {
        const zarnjson::element good = signed_copy(parsed(row.good));
        zarnjson::element bad = parsed(row.bad);
        // Confirms the premise: both objects write the same text, so comparing the written text
        // alone could not tell them apart.
        EXPECT_EQ(bad.to_string(), parsed(row.good).to_string()) << row.good;
        bad.at_path("signature").make_string() = good.get_string_at("signature", "");
        EXPECT_TRUE(json_verify(good, blob_)) << row.good;
        EXPECT_FALSE(json_verify(bad, blob_)) << row.good;
    }
}

} // namespace
