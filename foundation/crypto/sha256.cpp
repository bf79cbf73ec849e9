#include "foundation/crypto/sha256.h"

#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include <algorithm>
#include <cstring>

#include "foundation/base/exception.h"
#include "foundation/crypto/sha256_blocks.h"

namespace xstd {

namespace {

constexpr int sha256_not_224 = 0;

void check(int result, const char* op) {
    if (result != 0) tarq::raise_error_in(op);
}

constexpr std::size_t block_size = 64;

// The byte count mbed TLS keeps as two 32-bit halves, low first.
void add_to_total(mbedtls_sha256_context& context, uint64_t count) {
    const uint64_t total = ((uint64_t{context.total[1]} << 32) | context.total[0]) + count;
    context.total[0] = static_cast<uint32_t>(total);
    context.total[1] = static_cast<uint32_t>(total >> 32);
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
    auto* p = static_cast<const unsigned char*>(bytes);
    mbedtls_sha256_context& context = *context_;
    if (sha256_blocks::accelerated()) {
        // mbed TLS buffers the partial block and pads at the end; every whole
        // block goes to the SHA extensions, on its own state, also the one
        // completed in its buffer (its portable code is several times slower,
        // and pieces that are not whole blocks complete one at each call).
        if (const std::size_t held = context.total[0] % block_size; held != 0) {
            const std::size_t fill = std::min(block_size - held, count);
            std::memcpy(context.buffer + held, p, fill);
            add_to_total(context, fill);
            p += fill;
            count -= fill;
            if (held + fill < block_size) return;
            sha256_blocks::process(context.state, context.buffer, 1);
        }
        if (const std::size_t blocks = count / block_size; blocks != 0) {
            sha256_blocks::process(context.state, p, blocks);
            add_to_total(context, blocks * block_size);
            p += blocks * block_size;
            count -= blocks * block_size;
        }
        if (count == 0) return;
    }
    check(mbedtls_sha256_update_ret(&context, p, count), "update");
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
