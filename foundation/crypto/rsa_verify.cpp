/*
 * Checks an RSA signature against a public key blob: read_number cuts modulus and exponent out of
 * the blob without copying, mbed TLS builds a key from them, and its PKCS#1 v1.5 check compares
 * the digest. A failure at any step gives false.
 */
#include "foundation/crypto/rsa_verify.h"

#include <mbedtls/rsa.h>

#include <climits>

#include "foundation/base/checked.h"

namespace xstd {

namespace {

// One length-prefixed big-endian number of the blob; advances `at` past it.
bool read_number(const uint8_t* blob, std::size_t blob_length, std::size_t& at,
                 const uint8_t*& number, std::size_t& length) {
    // at never passes blob_length, so the subtraction cannot wrap.
    if (!tarq::checked::fits(2, blob_length - at)) return false;
    // The bytes 01 00 give a length of 256.
    length = static_cast<std::size_t>(blob[at]) << 8 | blob[at + 1];
    at += 2;
    if (!tarq::checked::fits(length, blob_length - at)) return false;
    number = blob + at;
    at += length;
    return true;
}

// Ties the mbed TLS context to a scope, so every early return in rsa_verify frees the key.
class rsa_context {
  public:
    rsa_context() { mbedtls_rsa_init(&context_, MBEDTLS_RSA_PKCS_V15, 0); }
    ~rsa_context() { mbedtls_rsa_free(&context_); }
    rsa_context(const rsa_context&) = delete;
    rsa_context& operator=(const rsa_context&) = delete;
    mbedtls_rsa_context* get() { return &context_; }

  private:
    mbedtls_rsa_context context_;
};

} // namespace

bool rsa_verify(const uint8_t* blob, std::size_t blob_length, const uint8_t* signature,
                std::size_t signature_length, const uint8_t* digest, std::size_t digest_length) {
    std::size_t at = 0, modulus_length = 0, exponent_length = 0;
    const uint8_t* modulus = nullptr;
    const uint8_t* exponent = nullptr;
    if (!blob || !read_number(blob, blob_length, at, modulus, modulus_length) ||
        !read_number(blob, blob_length, at, exponent, exponent_length))
        return false;
    if (digest_length > UINT_MAX) return false;

    rsa_context key;
    // Only modulus and exponent are given; the null pairs stand for the two primes and the private
    // exponent.
    if (mbedtls_rsa_import_raw(key.get(), modulus, modulus_length, nullptr, 0, nullptr, 0, nullptr,
                               0, exponent, exponent_length) != 0 ||
        mbedtls_rsa_complete(key.get()) != 0)
        return false;
    // The key's length is the modulus's size without leading zero bytes.
    if (signature_length != mbedtls_rsa_get_len(key.get())) return false;
    // MBEDTLS_MD_NONE makes it compare the digest bytes as they are, with the length passed
    // alongside.
    return mbedtls_rsa_pkcs1_verify(key.get(), nullptr, nullptr, MBEDTLS_RSA_PUBLIC,
                                    MBEDTLS_MD_NONE, static_cast<unsigned int>(digest_length),
                                    digest, signature) == 0;
}

} // namespace xstd
