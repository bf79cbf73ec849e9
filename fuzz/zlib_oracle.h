// zlib's inflate as the oracle of the inflater fuzz targets. Their input is
// a run of pieces of one stream, each led by the most it may inflate to and
// its own length (two bytes each, little-endian). While both accept the
// stream, the bytes each has given so far must agree. Where a piece does not
// end in a sync flush, either may still hold the last bytes back, so only
// their common length is compared.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

// zlib's inflate of one piece of the stream, every byte it gives appended;
// false once it refuses.
inline bool zlib_inflate(z_stream& z, const std::string& piece, std::string& out) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    unsigned char buffer[4096];
    for (;;) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        const int rc = inflate(&z, Z_SYNC_FLUSH);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - z.avail_out);
        if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0)) return true;
        if (rc != Z_OK) return false;
        // Bound what a tiny piece may make zlib produce here.
        if (out.size() > (1u << 20)) return false;
    }
}

inline uint16_t read16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// ours(limit, piece, out) appends what our inflater gave for the piece to out
// and answers false once it refuses the stream.
template <class Inflate> void compare_with_zlib(const uint8_t* data, size_t size, Inflate&& ours) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) std::abort();
    bool compared = true;      // until zlib refuses what ours accepted
    std::string given, theirs; // what each gave beyond their common part
    std::size_t at = 0;
    while (at + 4 <= size) {
        const uint16_t limit = read16(data + at);
        const std::size_t length = std::min<std::size_t>(read16(data + at + 2), size - at - 4);
        at += 4;
        const std::string piece(reinterpret_cast<const char*>(data + at), length);
        at += length;
        std::string out;
        if (!ours(limit, piece, out)) break;
        if (compared) {
            compared = zlib_inflate(z, piece, theirs);
            given += out;
            const std::size_t common = std::min(given.size(), theirs.size());
            if (compared && given.compare(0, common, theirs, 0, common) != 0) std::abort();
            given.erase(0, common);
            theirs.erase(0, common);
        }
    }
    inflateEnd(&z);
}
