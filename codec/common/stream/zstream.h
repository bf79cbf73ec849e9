// Internal to the zlib filters: a z_stream with the output it collects.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include "foundation/io/netbuf.h"

namespace vask::detail {

// zlib counts input in 32 bits; larger pushes go in pieces.
inline constexpr std::size_t max_push_piece = std::size_t{1} << 30;
// Raw deflate with zlib's largest window, so chunks deflated apart and the
// connection's stream share one history.
inline constexpr int raw_window_bits = -15;
inline constexpr std::size_t window_bytes = std::size_t{1} << 15;
inline constexpr int default_mem_level = 8;

struct zstream {
    z_stream zs{};
    bool initialised = false;
    netbuf output;

    // Room at the end of the output for one zlib call, sized from the input.
    void reserve_output();
    void give_back_output() {
        if (zs.avail_out) output.drop_back(zs.avail_out);
    }
    // One deflate or inflate call with fresh output room: its result, and
    // whether it left room unused (the output window was not filled).
    struct step_result {
        int code;
        bool room_left;
    };
    template <class Call> step_result step(Call&& call) {
        reserve_output();
        const int code = call(&zs);
        const bool room_left = zs.avail_out != 0;
        give_back_output();
        return {code, room_left};
    }
    void set_input(const void* bytes, std::size_t n) {
        zs.next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
        zs.avail_in = static_cast<uInt>(n);
    }
    // Deflates until the output window is left unfilled; throws "zlib_stream:
    // deflate failed". A call that cannot make progress is not a failure.
    void run_deflate(int mode);
};

// Raw deflate at `level`; throws "zlib_stream: deflateInit failed".
void init_raw_deflate(z_stream& zs, int level);

} // namespace vask::detail
