// Any JSON text: signed with a key made at start-up (mbed TLS as the signer,
// over its own SHA-512 of the writer's text), the object verifies, also after
// travelling as text; and whatever verifies with that signature holds exactly
// the data of the signed text. The input's own "signature" member exercises
// the verifier's refusals.
#include <mbedtls/base64.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha512.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/base/exception.h"
#include "foundation/crypto/json_verify.h"
#include "foundation/io/netbuf.h"
#include "foundation/json/zarnjson.h"
#include "foundation/log/log.h"
#include "fuzz_start.h"

namespace {

// Small enough to sign each input quickly, large enough for PKCS#1 v1.5 around
// a bare 64-byte digest.
constexpr unsigned key_bits = 1024;
constexpr int key_exponent = 65537;
constexpr std::size_t digest_size = 64;

// Fixed "entropy": the same key on every run, so that crashes reproduce.
int fixed_entropy(void*, unsigned char* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>(i * 131 + 7);
    return 0;
}

std::string length_prefixed(const std::string& number) {
    return std::string{static_cast<char>(number.size() >> 8),
                       static_cast<char>(number.size() & 0xFF)} +
           number;
}

class test_signer {
  public:
    test_signer() {
        mbedtls_ctr_drbg_init(&drbg_);
        mbedtls_rsa_init(&rsa_, MBEDTLS_RSA_PKCS_V15, 0);
        if (mbedtls_ctr_drbg_seed(&drbg_, fixed_entropy, nullptr, nullptr, 0) != 0 ||
            mbedtls_rsa_gen_key(&rsa_, mbedtls_ctr_drbg_random, &drbg_, key_bits, key_exponent) !=
                0)
            std::abort();
        std::string n(mbedtls_rsa_get_len(&rsa_), '\0');
        std::string e(3, '\0'); // 65537
        if (mbedtls_rsa_export_raw(&rsa_, reinterpret_cast<unsigned char*>(n.data()), n.size(),
                                   nullptr, 0, nullptr, 0, nullptr, 0,
                                   reinterpret_cast<unsigned char*>(e.data()), e.size()) != 0)
            std::abort();
        blob_ = length_prefixed(n) + length_prefixed(e);
    }
    ~test_signer() {
        mbedtls_rsa_free(&rsa_);
        mbedtls_ctr_drbg_free(&drbg_);
    }
    test_signer(const test_signer&) = delete;
    test_signer& operator=(const test_signer&) = delete;

    const std::string& key_blob() const { return blob_; }

    // The base64 signature of text as the package signer makes it.
    std::string sign(const std::string& text) {
        unsigned char digest[digest_size];
        unsigned char signature[key_bits / 8];
        if (mbedtls_sha512_ret(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                               digest, 0) != 0 ||
            mbedtls_rsa_pkcs1_sign(&rsa_, mbedtls_ctr_drbg_random, &drbg_, MBEDTLS_RSA_PRIVATE,
                                   MBEDTLS_MD_NONE, digest_size, digest, signature) != 0)
            std::abort();
        unsigned char encoded[2 * sizeof signature];
        std::size_t length = 0;
        if (mbedtls_base64_encode(encoded, sizeof encoded, &length, signature, sizeof signature) !=
            0)
            std::abort();
        return std::string(reinterpret_cast<char*>(encoded), length);
    }

  private:
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_rsa_context rsa_;
    std::string blob_;
};

test_signer& signer() {
    static test_signer s;
    return s;
}

int32_t drop_log_line(const char*, std::size_t) {
    return 0;
}

bool parse(std::string_view text, zarnjson::element& out) {
    try {
        out.parse(text);
    } catch (const tarq::exception&) {
        return false;
    }
    return out.object_members() != nullptr;
}

// The tree's exact data (strings as raw bytes), for comparing two trees.
std::string packet_form(const zarnjson::element& e) {
    netbuf packet;
    e.push(packet);
    return packet.to_string();
}

zarnjson::element without_signature(const zarnjson::element& object) {
    zarnjson::element copy(object);
    if (copy.find("signature")) copy.erase("signature");
    return copy;
}

zarnjson::element with_signature(const zarnjson::element& object, const std::string& signature) {
    zarnjson::element copy(object);
    copy.make_object()["signature"].make_string() = signature;
    return copy;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_start();
    tarq::set_log_filter(drop_log_line);
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    zarnjson::element raw;
    if (!parse(input, raw)) return 0;
    (void)json_verify(raw, signer().key_blob());

    // The signer's object: the input once through the writer, whose text is
    // then stable (ill-formed UTF-8 is gone).
    zarnjson::element settled;
    if (!parse(raw.to_string(), settled)) return 0;
    const std::string signed_text = without_signature(settled).to_string();
    const std::string signature = signer().sign(signed_text);
    zarnjson::element reference;
    if (!parse(signed_text, reference)) std::abort();

    const zarnjson::element sent = with_signature(settled, signature);
    zarnjson::element received;
    if (!json_verify(sent, signer().key_blob()) || !parse(sent.to_string(), received) ||
        !json_verify(received, signer().key_blob()))
        std::abort();

    // The raw input under the same signature verifies only when it holds what
    // was signed, not merely something that writes the same text.
    for (const zarnjson::element* candidate : {&raw, &received}) {
        const zarnjson::element claimed = with_signature(*candidate, signature);
        if (json_verify(claimed, signer().key_blob()) &&
            (without_signature(claimed).to_string() != signed_text ||
             packet_form(without_signature(claimed)) != packet_form(reference)))
            std::abort();
    }
    return 0;
}
