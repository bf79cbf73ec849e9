// Any bytes, as either peer of the vask protocol would send them: the first
// byte picks the side, the second the size of the pieces in which the rest
// arrives. Every reader may only throw vask::incomplete (then it runs again
// once more bytes are there) or tarq::exception (the connection ends); and
// reading in pieces must parse exactly what reading all at once parses.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/encodings.h"
#include "codec/handshake.h"
#include "codec/messages.h"
#include "codec/stream/stream_in_zip.h"
#include "foundation/base/exception.h"
#include "foundation/io/netbuf.h"
#include "fuzz_start.h"

namespace {

// Keeps inflated rectangles small, so a run stays fast.
constexpr std::size_t max_rect_bytes = 1 << 16;

std::string text_of(const vask::Rect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.w) + "," +
           std::to_string(r.h);
}

// The decoder's side: handshake, then server messages and rectangles.
struct client_side {
    vask::client_handshake handshake;
    int state = 0; // 0 handshake, 4 message type, 5 rectangle
    bool compact = false;
    uint32_t rects_left = 0;
    tarq::refc_obj<vask::stream_decompress> zrle;

    std::string step(vask::stream_in& in, vask::stream_out& out) {
        if (state == 0) {
            if (handshake.step(in, out)) state = 4;
            return "hs" + std::to_string(handshake.state());
        }
        if (state == 5) return rectangle(in);
        in.set_compact(false);
        const uint8_t type = in.read_u8();
        switch (type) {
        case vask::msg_framebuffer_update: {
            bool c;
            uint32_t n;
            vask::read_update_header(in, handshake.compact(), c, n);
            compact = c;
            rects_left = n;
            if (rects_left) state = 5;
            return "update " + std::to_string(n);
        }
        case vask::msg_colour_map: {
            vask::color_map_entries map;
            vask::read_color_map(in, handshake.compact(), map);
            return "colours " + std::to_string(map.count);
        }
        case vask::msg_bell:
            return "bell";
        case vask::msg_server_cut_text: {
            std::string text;
            uint8_t flags;
            vask::read_cut_text(in, text, flags);
            return "cut " + std::to_string(text.size());
        }
        case vask::msg_drag_drop:
            vask::read_drag_drop(in);
            return "dnd";
        case vask::msg_console_buffer:
        case vask::msg_console_buffer_2:
            vask::read_console_buffer(in);
            return "console";
        default:
            throw tarq::exception("unknown message");
        }
    }

    std::string rectangle(vask::stream_in& in) {
        in.set_compact(compact);
        vask::Rect r;
        int32_t encoding;
        vask::read_rect_header(in, r, encoding);
        std::string got = "rect " + text_of(r) + " " + vask::encoding_name(encoding);
        switch (encoding) {
        case vask::enc_copy_rect: {
            vask::Point p;
            vask::read_point(in, p);
            got += " from " + std::to_string(p.x) + "," + std::to_string(p.y);
            break;
        }
        case vask::enc_pixel_format: {
            vask::PixelFormat pf;
            vask::read_pixel_format(in, pf);
            break;
        }
        case vask::enc_zrle: {
            vask::stream_in_zip zip(in, zrle, max_rect_bytes);
            const std::size_t n = zip.check(1);
            zip.skip(static_cast<int64_t>(n));
            got += " zrle " + std::to_string(n);
            break;
        }
        case vask::enc_desktop_size:
        case vask::enc_focus_rect:
        case vask::enc_cursor_pos:
            break;
        default:
            throw tarq::exception("unsupported encoding type");
        }
        if (--rects_left == 0) state = 4;
        return got;
    }
};

// The encoder's side: handshake, then client messages.
struct server_side {
    vask::server_handshake handshake;
    bool started = false;

    std::string step(vask::stream_in& in, vask::stream_out& out) {
        if (handshake.state() < 4) {
            if (handshake.step(in, out)) handshake.init_sent();
            return "hs" + std::to_string(handshake.state());
        }
        const uint8_t type = in.read_u8();
        switch (type) {
        case vask::msg_set_pixel_format: {
            vask::PixelFormat pf;
            vask::read_set_pixel_format(in, pf);
            return "format " + std::to_string(pf.bpp);
        }
        case vask::msg_set_encodings: {
            std::vector<int32_t> list;
            vask::read_set_encodings(in, list);
            return "encodings " + std::to_string(list.size());
        }
        case vask::msg_update_request: {
            vask::update_request q;
            vask::read_update_request(in, q);
            return "request " + text_of(q.rect);
        }
        case vask::msg_key_event: {
            vask::key_event e;
            vask::read_key_event(in, e);
            return "key " + std::to_string(e.key);
        }
        case vask::msg_pointer_event: {
            vask::pointer_event e;
            vask::read_pointer_event(in, e);
            return "pointer " + std::to_string(e.pos.x);
        }
        case vask::msg_client_cut_text: {
            std::string text;
            uint8_t flags;
            vask::read_cut_text(in, text, flags);
            return "cut " + std::to_string(text.size());
        }
        default:
            throw tarq::exception("unsupported message type");
        }
    }
};

// Feeds the bytes in pieces of `piece` (all at once for 0) and lists what was
// parsed, ending with the failure text if the input broke the protocol.
template <class Side> std::vector<std::string> run(const uint8_t* data, size_t size, size_t piece) {
    Side side;
    std::vector<std::string> parsed;
    netbuf input;
    vask::stream_out_nb out;
    if constexpr (requires { side.handshake.start(out); }) side.handshake.start(out);
    size_t fed = 0;
    while (fed < size) {
        const size_t n = piece == 0 ? size - fed : std::min(piece, size - fed);
        input.append_bytes(data + fed, n);
        fed += n;
        vask::stream_in_nb in(&input);
        try {
            while (in.commit())
                parsed.push_back(side.step(in, out));
        } catch (const vask::incomplete&) {
        } catch (const tarq::exception& e) {
            parsed.push_back(std::string("fail: ") + e.what());
            return parsed;
        }
        out.take_buffer();
    }
    return parsed;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_start();
    if (size < 2) return 0;
    const bool client = data[0] & 1;
    const size_t piece = 1 + data[1] % 32;
    data += 2;
    size -= 2;
    const auto whole = client ? run<client_side>(data, size, 0) : run<server_side>(data, size, 0);
    const auto pieces =
        client ? run<client_side>(data, size, piece) : run<server_side>(data, size, piece);
    if (whole != pieces) std::abort();
    return 0;
}
