// MD5 of a byte string, on mbed TLS (package identifiers, not security).
#pragma once

#include <string>

namespace xstd {

// The 16-byte raw digest.
std::string md5_digest(const std::string& bytes);

} // namespace xstd
