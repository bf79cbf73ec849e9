/*
 * Wraps mbed TLS's MD5, both as a single call and as an incremental digest, and turns a nonzero
 * result into an exception naming the operation. The constructor initialises and starts the
 * context, so update can follow at once; after final, reset starts the next digest.
 */
#include "foundation/crypto/md5.h"

#include <mbedtls/md5.h>

#include "foundation/base/exception.h"

namespace xstd {

namespace {

void check(int result, const char* op) {
    if (result != 0) tarq::raise_error_in(op);
}

} // namespace

std::string md5_digest(const std::string& bytes) {
    unsigned char digest[md5::digest_size];
    check(
        mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest),
        "md5_digest");
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

void md5::context_deleter::operator()(mbedtls_md5_context* context) const {
    // mbed TLS clears the context first, while its memory is still owned.
    mbedtls_md5_free(context);
    delete context;
}

md5::md5() : context_(new mbedtls_md5_context) {
    mbedtls_md5_init(context_.get());
    reset();
}

md5::~md5() = default;

void md5::reset() {
    check(mbedtls_md5_starts_ret(context_.get()), "reset");
}

void md5::update(const void* bytes, std::size_t count) {
    // An empty piece returns before the pointer is used, so it may be null.
    if (count == 0) return;
    check(mbedtls_md5_update_ret(context_.get(), static_cast<const unsigned char*>(bytes), count),
          "update");
}

std::string md5::final() {
    unsigned char digest[digest_size];
    check(mbedtls_md5_finish_ret(context_.get(), digest), "final");
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

} // namespace xstd
