#include "foundation/crypto/sha256_blocks.h"

#include <cpuid.h>
#include <immintrin.h>

#include <atomic>

namespace xstd::sha256_blocks {

namespace {

constexpr unsigned cpuid_features = 1, cpuid_extended_features = 7;
constexpr unsigned ecx_ssse3 = 1u << 9, ecx_sse41 = 1u << 19, ebx_sha = 1u << 29;

bool cpu_has_sha_extensions() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(cpuid_features, &eax, &ebx, &ecx, &edx)) return false;
    if ((ecx & ecx_ssse3) == 0 || (ecx & ecx_sse41) == 0) return false;
    if (!__get_cpuid_count(cpuid_extended_features, 0, &eax, &ebx, &ecx, &edx)) return false;
    return (ebx & ebx_sha) != 0;
}

// Asked once, on first use, so that hashing during static start-up sees it.
bool cpu_ok() {
    static const bool ok = cpu_has_sha_extensions();
    return ok;
}

std::atomic<bool> allowed{true};

// FIPS 180-4's round constants.
alignas(16) constexpr uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

} // namespace

bool accelerated() {
    return cpu_ok() && allowed.load(std::memory_order_relaxed);
}

bool allow_accelerated(bool allow) {
    allowed.store(allow, std::memory_order_relaxed);
    return accelerated();
}

// SHA256RNDS2 keeps the working words as two halves, {a, b, e, f} and
// {c, d, g, h}, highest lane first, and runs two rounds on the message-plus-
// constant words in the low half of its third operand. SHA256MSG1 and
// SHA256MSG2 extend the schedule four words at a time.
__attribute__((target("sha,ssse3,sse4.1"))) void process(uint32_t state[8], const uint8_t* data,
                                                         std::size_t blocks) {
    // Message bytes are big-endian words.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);

    __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    abcd = _mm_shuffle_epi32(abcd, 0xB1);             // b a d c
    efgh = _mm_shuffle_epi32(efgh, 0x1B);             // h g f e
    __m128i abef = _mm_alignr_epi8(abcd, efgh, 8);    // f e b a
    __m128i cdgh = _mm_blend_epi16(efgh, abcd, 0xF0); // h g d c

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abef_in = abef, cdgh_in = cdgh;
        __m128i w[4];
        for (int i = 0; i < 4; ++i)
            w[i] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            if (i >= 4) {
                // w[i % 4] holds words 4i-16.., w[(i + 1) % 4] 4i-12.., w[(i + 2) % 4]
                // 4i-8.. and w[(i + 3) % 4] 4i-4..; the new words replace the oldest.
                __m128i next = _mm_sha256msg1_epu32(w[i % 4], w[(i + 1) % 4]);
                next = _mm_add_epi32(next, _mm_alignr_epi8(w[(i + 3) % 4], w[(i + 2) % 4], 4));
                w[i % 4] = _mm_sha256msg2_epu32(next, w[(i + 3) % 4]);
            }
            __m128i wk = _mm_add_epi32(w[i % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                     round_constants + 4 * i)));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            wk = _mm_shuffle_epi32(wk, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
        }
        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }

    abef = _mm_shuffle_epi32(abef, 0x1B); // a b e f
    cdgh = _mm_shuffle_epi32(cdgh, 0xB1); // g h c d
    abcd = _mm_blend_epi16(abef, cdgh, 0xF0);
    efgh = _mm_alignr_epi8(cdgh, abef, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), efgh);
}

} // namespace xstd::sha256_blocks
