// Any bytes, as a server would send them, through vask::decoder::received_
// with a recording owner and the stand-in host's memory frames. The first
// byte gives the size of the pieces in which the rest arrives. The decoder
// must survive every input: no crash, no leak, no out-of-bounds access.
#include <cstdint>
#include <string>

#include "codec/client/decoder.h"
#include "codec/testing/decoder_fixture.h"
#include "fuzz_start.h"

namespace {
constexpr uint64_t fuzz_max_frame_pixels = uint64_t{1} << 22;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (!fuzz_start() || size < 1) return 0;
    const std::size_t piece = data[0] ? data[0] : 4096;
    auto owner = tarq::make_refc<vask_test::recording_owner>();
    owner->present_at_once = (data[0] & 1) != 0;
    // The decoder's own bound still allows 512 MiB frames; the fuzzer's memory does not.
    owner->max_frame_pixels = fuzz_max_frame_pixels;
    auto d = vask::decoder::create(tarq::refc_obj<vask::decoder::transport>(owner.raw()));
    d->set_quality("ZRLE_24");
    for (std::size_t at = 1; at < size; at += piece) {
        netbuf nb;
        nb.append_bytes(data + at, std::min(piece, size - at));
        d->received(nb);
        uint32_t token;
        {
            std::lock_guard<std::mutex> g(owner->lock);
            token = ++owner->next_token;
        }
        d->shortcut(token);
        // A protocol error stops the decoder, and then nothing reaches the owner but close.
        owner->wait_until([&] { return owner->last_shortcut == token || owner->closes > 0; });
        std::lock_guard<std::mutex> g(owner->lock);
        if (owner->closes > 0) break;
    }
    d->stop();
    owner->wait_until([&] { return owner->closes > 0; });
    d.reset();
    for (auto& frame : owner->frames)
        frame->present_pending();
    return 0;
}
