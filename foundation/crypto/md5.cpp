#include "foundation/crypto/md5.h"

#include <mbedtls/md5.h>

#include "foundation/base/exception.h"

namespace xstd {

std::string md5_digest(const std::string& bytes) {
    unsigned char digest[16];
    if (mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                        digest) != 0)
        tarq::raise_error_in("md5_digest");
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

} // namespace xstd
