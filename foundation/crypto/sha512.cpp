/*
 * Computes SHA-512 digests through an mbed TLS context that each object owns and frees. The
 * constructor initializes and starts it, update() feeds it, final() returns the digest, and a
 * failing library call raises an error named after the step.
 */
#include "foundation/crypto/sha512.h"

#include <mbedtls/sha512.h>

#include "foundation/base/exception.h"

namespace xstd {

namespace {

constexpr int sha512_not_384 = 0;

void check(int result, const char* op) {
    if (result != 0) tarq::raise_error_in(op);
}

} // namespace

void sha512::context_deleter::operator()(mbedtls_sha512_context* context) const {
    mbedtls_sha512_free(context);
    delete context;
}

sha512::sha512() : context_(new mbedtls_sha512_context) {
    mbedtls_sha512_init(context_.get());
    reset();
}

sha512::~sha512() = default;

void sha512::reset() {
    check(mbedtls_sha512_starts_ret(context_.get(), sha512_not_384), "reset");
}

void sha512::update(const void* bytes, std::size_t count) {
    check(
        mbedtls_sha512_update_ret(context_.get(), static_cast<const unsigned char*>(bytes), count),
        "update");
}

std::string sha512::final() {
    unsigned char digest[digest_size];
    check(mbedtls_sha512_finish_ret(context_.get(), digest), "final");
    // The digest is raw bytes, so the length is passed; a zero byte would otherwise end the string
    // early.
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

} // namespace xstd
