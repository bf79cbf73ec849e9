// MD5 (RFC 1321) on mbed TLS: package identifiers and the transfer engine's
// comparison of partly received files, not security.
#pragma once

#include <memory>
#include <string>

#include "foundation/crypto/crypto_hash.h"

struct mbedtls_md5_context;

namespace xstd {

// The 16-byte raw digest.
std::string md5_digest(const std::string& bytes);

class md5 : public crypto_hash_common {
  public:
    static constexpr std::size_t digest_size = 16;

    // Ready for update at once.
    md5();
    ~md5() override;
    md5(const md5&) = delete;
    md5& operator=(const md5&) = delete;

    void reset() override;
    void update(const void* bytes, std::size_t count) override;
    std::string final() override;

  private:
    struct context_deleter {
        void operator()(mbedtls_md5_context* context) const;
    };
    std::unique_ptr<mbedtls_md5_context, context_deleter> context_;
};

} // namespace xstd
