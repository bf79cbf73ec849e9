// RSA PKCS#1 v1.5 signature check with a public key blob, on mbed TLS.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xstd {

// The key blob: a 2-byte big-endian modulus length n, the modulus (big-endian),
// a 2-byte big-endian exponent length e, the exponent; bytes after it are
// ignored. True only when signature, exactly as long as the modulus, carries
// the digest bytes themselves (no DigestInfo around them). Every bad key or
// signature is false.
bool rsa_verify(const uint8_t* blob, std::size_t blob_length, const uint8_t* signature,
                std::size_t signature_length, const uint8_t* digest, std::size_t digest_length);

} // namespace xstd
