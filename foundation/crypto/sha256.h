// xstd::sha256: SHA-256 (FIPS 180-4, not SHA-224) on mbed TLS; the transfer
// engine's hash of transferred files in audit events.
#pragma once

#include <memory>

#include "foundation/crypto/crypto_hash.h"

struct mbedtls_sha256_context;

namespace xstd {

class sha256 : public crypto_hash_common {
  public:
    static constexpr std::size_t digest_size = 32;

    // Ready for update at once.
    sha256();
    ~sha256() override;
    sha256(const sha256&) = delete;
    sha256& operator=(const sha256&) = delete;

    void reset() override;
    void update(const void* bytes, std::size_t count) override;
    // Wipes the context afterwards: feeding it again needs reset() first.
    std::string final() override;

  private:
    struct context_deleter {
        void operator()(mbedtls_sha256_context* context) const;
    };
    std::unique_ptr<mbedtls_sha256_context, context_deleter> context_;
};

} // namespace xstd
