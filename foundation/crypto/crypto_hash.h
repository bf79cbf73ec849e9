// xstd::crypto_hash_common: the digest interface (reset, update, final).
#pragma once

#include <cstddef>
#include <string>

class netbuf;

namespace xstd {

class crypto_hash_common {
  public:
    virtual ~crypto_hash_common() = default;

    // Starts a new digest.
    virtual void reset() = 0;
    virtual void update(const void* bytes, std::size_t count) = 0;
    // The raw digest. Does not reset: a further digest needs reset() first.
    virtual std::string final() = 0;

    // Feeds every chunk of buffer, in order.
    static void update_netbuf(crypto_hash_common& hash, const netbuf& buffer);
};

} // namespace xstd
