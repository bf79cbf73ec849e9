// A server's ZRLE blocks (each piece's limit is the most its rectangle may
// take) through one connection's decompressor as its stream would arrive,
// zlib beside it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codec/common/stream/mem_buf.h"
#include "codec/common/stream/zlib_stream.h"
#include "foundation/base/exception.h"
#include "fuzz_start.h"
#include "zlib_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_start();
    const auto inflater = vask::stream_decompress::create();
    vask::mem_buf kept; // reused from block to block, as the decoder does
    compare_with_zlib(
        data, size, [&](uint16_t max_out, const std::string& block, std::string& got) {
            std::size_t made = 0;
            try {
                made = inflater->inflate_block(reinterpret_cast<const uint8_t*>(block.data()),
                                               block.size(), max_out, kept);
            } catch (const tarq::exception&) {
                return false;
            }
            if (made > max_out || made > kept.size()) std::abort();
            got.assign(reinterpret_cast<const char*>(kept.data()), made);
            return true;
        });
    return 0;
}
