#include "foundation/crypto/sha256.h"

#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include "foundation/base/exception.h"

namespace xstd {

namespace {

constexpr int sha256_not_224 = 0;

void check(int result, const char* op) {
    if (result != 0) tarq::raise_error_in(op);
}

} // namespace

void sha256::context_deleter::operator()(mbedtls_sha256_context* context) const {
    mbedtls_sha256_free(context);
    delete context;
}

sha256::sha256() : context_(new mbedtls_sha256_context) {
    mbedtls_sha256_init(context_.get());
    reset();
}

sha256::~sha256() = default;

void sha256::reset() {
    check(mbedtls_sha256_starts_ret(context_.get(), sha256_not_224), "reset");
}

void sha256::update(const void* bytes, std::size_t count) {
    if (count == 0) return;
    check(
        mbedtls_sha256_update_ret(context_.get(), static_cast<const unsigned char*>(bytes), count),
        "update");
}

std::string sha256::final() {
    unsigned char digest[digest_size];
    const int result = mbedtls_sha256_finish_ret(context_.get(), digest);
    // The state would let a later reader recover the tail of the message.
    mbedtls_platform_zeroize(context_.get(), sizeof *context_);
    check(result, "final");
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

} // namespace xstd
