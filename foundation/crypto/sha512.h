// xstd::sha512: SHA-512 (not SHA-384) on mbed TLS.
#pragma once

#include <memory>

#include "foundation/crypto/crypto_hash.h"

struct mbedtls_sha512_context;

namespace xstd {

class sha512 : public crypto_hash_common {
  public:
    static constexpr std::size_t digest_size = 64;

    // Ready for update at once.
    sha512();
    ~sha512() override;
    sha512(const sha512&) = delete;
    sha512& operator=(const sha512&) = delete;

    void reset() override;
    void update(const void* bytes, std::size_t count) override;
    std::string final() override;

  private:
    struct context_deleter {
        void operator()(mbedtls_sha512_context* context) const;
    };
    std::unique_ptr<mbedtls_sha512_context, context_deleter> context_;
};

} // namespace xstd
