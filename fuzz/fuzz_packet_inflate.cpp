// A peer's data-packet payloads (each piece's limit is its declared length)
// through one receiving inflater as its stream would arrive, zlib beside it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/io/netbuf.h"
#include "ft_engine/packets/packet_inflater.h"
#include "fuzz_start.h"
#include "zlib_oracle.h"

using ft_impl::packet_inflater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_start();
    packet_inflater inflater;
    compare_with_zlib(
        data, size, [&](uint16_t declared, const std::string& payload, std::string& got) {
            netbuf out;
            const auto result = inflater.inflate(netbuf::from_string(payload), declared, out);
            if (out.size() > declared) std::abort();
            if (result != packet_inflater::result::ok) return false;
            if (out.size() != declared) std::abort();
            got = out.to_string();
            return true;
        });
    return 0;
}
