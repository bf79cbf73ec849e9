// Any bytes: a run of data-packet payloads, each led by its declared length and
// its own length (two bytes each, little-endian), through one receiving
// inflater as a peer's stream would arrive. zlib inflates the same payloads
// beside it: while both accept the stream, the bytes each has given so far
// must agree. Where a payload does not end in a sync flush, either may still
// hold the last bytes back, so only their common length is compared.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/io/netbuf.h"
#include "ft_engine/packets/packet_inflater.h"
#include "fuzz_start.h"

namespace {

using ft_impl::packet_inflater;

// zlib's inflate of one payload, every byte it gives appended; false once it
// refuses.
bool zlib_inflate(z_stream& z, const std::string& payload, std::string& out) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
    z.avail_in = static_cast<uInt>(payload.size());
    unsigned char buffer[4096];
    for (;;) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        const int rc = inflate(&z, Z_SYNC_FLUSH);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - z.avail_out);
        if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0)) return true;
        if (rc != Z_OK) return false;
        // Bound what a tiny payload may make zlib produce here.
        if (out.size() > (1u << 20)) return false;
    }
}

uint16_t read16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_start();
    packet_inflater inflater;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) std::abort();
    bool compared = true;     // until zlib refuses what the inflater accepted
    std::string ours, theirs; // what each gave beyond their common part
    std::size_t at = 0;
    while (at + 4 <= size) {
        const uint16_t declared = read16(data + at);
        const std::size_t length = std::min<std::size_t>(read16(data + at + 2), size - at - 4);
        at += 4;
        const std::string payload(reinterpret_cast<const char*>(data + at), length);
        at += length;

        netbuf out;
        const auto result = inflater.inflate(netbuf::from_string(payload), declared, out);
        if (out.size() > declared) std::abort();
        if (result != packet_inflater::result::ok) break;
        if (out.size() != declared) std::abort();
        if (compared) {
            compared = zlib_inflate(z, payload, theirs);
            ours += out.to_string();
            const std::size_t common = std::min(ours.size(), theirs.size());
            if (compared && ours.compare(0, common, theirs, 0, common) != 0) std::abort();
            ours.erase(0, common);
            theirs.erase(0, common);
        }
    }
    inflateEnd(&z);
    return 0;
}
