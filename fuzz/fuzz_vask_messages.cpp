// Any bytes, as either peer of the vask protocol would send them, through the
// handshake ends and message readers that the encoder and the decoder run,
// with handlers that only record what they are told. The first byte picks the
// side, the second the size of the pieces in which the rest arrives. A reader
// may only throw vask::incomplete (then it runs again once more bytes are
// there) or tarq::exception (the connection ends); and reading in pieces must
// parse exactly what reading all at once parses.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/client/server_msg_handler.h"
#include "codec/client/server_msg_reader.h"
#include "codec/common/encodings.h"
#include "codec/common/handshake.h"
#include "codec/common/messages.h"
#include "codec/common/monitor_layout.h"
#include "codec/common/stream/stream_in_zip.h"
#include "codec/server/client_msg_handler.h"
#include "codec/server/client_msg_reader.h"
#include "foundation/base/exception.h"
#include "foundation/io/netbuf.h"
#include "fuzz_start.h"

namespace {

// Keeps inflated and raw rectangles small, so a run stays fast.
constexpr std::size_t max_rect_bytes = 1 << 16;
constexpr std::size_t raw_pixel_bytes = 4;

std::string text_of(const vask::Rect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.w) + "," +
           std::to_string(r.h);
}

// The decoder's end: its handshake, then its server-message reader.
class client_side final : private vask::server_msg_handler {
  public:
    client_side() : reader_(*this) {}

    void start(vask::stream_out&) {}

    void step(vask::stream_in& in, vask::stream_out& out) {
        if (handshake_.state() != vask::client_handshake::state_done) {
            handshake_.step(in, out);
            reader_.set_negotiated(handshake_.compact());
            return note("hs" + std::to_string(handshake_.state()));
        }
        if (rects_left_ > 0) return reader_.read_rect(in);
        reader_.read_message(in);
    }

    std::vector<std::string> parsed;

  private:
    void note(std::string s) { parsed.push_back(std::move(s)); }

    void on_update_begin(uint32_t count) override {
        rects_left_ = count;
        note("update " + std::to_string(count));
    }
    void on_colour_map(const vask::color_map_entries& map) override {
        note("colours " + std::to_string(map.first) + "+" + std::to_string(map.count));
    }
    void on_bell() override { note("bell"); }
    void on_server_cut_text(std::string& text, uint8_t flags) override {
        note("cut " + std::to_string(text.size()) + " " + std::to_string(flags));
    }
    void on_drag_drop() override { note("dnd"); }
    void on_console_buffer() override { note("console"); }
    void on_rect_begin(const vask::Rect& r, int32_t encoding) override {
        note("rect " + text_of(r) + " " + vask::encoding_name(encoding));
    }
    void on_rect_end(const vask::Rect&, int32_t) override {
        --rects_left_;
        note("end");
    }
    void on_image_rect(const vask::Rect& r, int32_t encoding, vask::stream_in& in) override {
        if (encoding == vask::enc_zrle) {
            vask::stream_in_zip zip(in, zrle_, max_rect_bytes);
            const std::size_t n = zip.check(1);
            zip.skip(static_cast<int64_t>(n));
            return note("zrle " + std::to_string(n));
        }
        const uint64_t bytes = vask::rect_area({0, 0, r.w, r.h}) * raw_pixel_bytes;
        if (encoding != vask::enc_raw || r.w < 0 || r.h < 0 || bytes > max_rect_bytes)
            throw tarq::exception("unsupported encoding type");
        in.skip(static_cast<int64_t>(bytes));
        note("raw");
    }
    void on_copy_rect(const vask::Rect&, const vask::Point& source) override {
        note("from " + std::to_string(source.x) + "," + std::to_string(source.y));
    }
    void on_back_buffer(const vask::Rect& r, const std::vector<vask::Rect>& items) override {
        note("back buffer " + std::to_string(items.size()));
        if (r.h == 0) rects_left_ = 1;
    }
    void on_desktop_size(const vask::Size& size) override {
        note("size " + std::to_string(size.w) + "x" + std::to_string(size.h));
    }
    void on_update_options(const vask::Rect& r) override { note("options " + text_of(r)); }
    void on_pixel_format(const vask::PixelFormat& pf) override {
        note("format " + std::to_string(pf.bpp));
    }
    void on_focus_rect(const vask::Rect& r) override { note("focus " + text_of(r)); }
    void on_unicode_keys(const vask::Rect& r) override { note("unicode " + text_of(r)); }
    void on_region_streams(vask::monitor_layout& layout) override {
        note("monitors " + std::to_string(layout.monitors.size()));
    }
    void on_keyboard_state(const std::map<uint32_t, bool>& keys) override {
        note("keys " + std::to_string(keys.size()));
    }
    void on_accepted_encodings(const std::vector<int32_t>& list) override {
        note("encodings " + std::to_string(list.size()));
    }
    void on_cursor(const vask::Rect&, vask::stream_in&) override {
        throw tarq::exception("unsupported encoding type");
    }
    void on_cursor_pos(const vask::Rect& r) override { note("cursor at " + text_of(r)); }

    vask::client_handshake handshake_;
    vask::server_msg_reader reader_;
    uint32_t rects_left_ = 0;
    tarq::refc_obj<vask::stream_decompress> zrle_;
};

// The encoder's end: its handshake, then its client-message reader.
class server_side final : private vask::client_msg_handler {
  public:
    server_side() : reader_(*this) {}

    void start(vask::stream_out& out) { handshake_.start(out); }

    void step(vask::stream_in& in, vask::stream_out& out) {
        if (handshake_.state() != vask::server_handshake::state_running) {
            // The encoder writes ServerInit here.
            if (handshake_.step(in, out)) handshake_.init_sent();
            return note("hs" + std::to_string(handshake_.state()));
        }
        reader_.read_message(in);
    }

    std::vector<std::string> parsed;

  private:
    void note(std::string s) { parsed.push_back(std::move(s)); }

    void on_set_pixel_format(const vask::PixelFormat& pf) override {
        note("format " + std::to_string(pf.bpp));
    }
    void on_set_encodings(const std::vector<int32_t>& list) override {
        note("encodings " + std::to_string(list.size()));
    }
    void on_update_request(const vask::update_request& q) override {
        note("request " + text_of(q.rect));
    }
    void on_key_event(const vask::key_event& e) override { note("key " + std::to_string(e.key)); }
    void on_pointer_event(const vask::pointer_event& e) override {
        note("pointer " + std::to_string(e.pos.x));
    }
    void on_cut_text(const std::string& text, uint8_t) override {
        note("cut " + std::to_string(text.size()));
    }

    vask::server_handshake handshake_;
    vask::client_msg_reader reader_;
};

// Feeds the bytes in pieces of `piece` (all at once for 0) and lists what was
// parsed, ending with the failure text if the input broke the protocol.
template <class Side> std::vector<std::string> run(const uint8_t* data, size_t size, size_t piece) {
    Side side;
    netbuf input;
    vask::stream_out_nb out;
    side.start(out);
    size_t fed = 0;
    while (fed < size) {
        const size_t n = piece == 0 ? size - fed : std::min(piece, size - fed);
        input.append_bytes(data + fed, n);
        fed += n;
        vask::stream_in_nb in(&input);
        // What a unit recorded before it ran short is dropped with it.
        std::size_t kept = side.parsed.size();
        try {
            while (in.commit()) {
                kept = side.parsed.size();
                side.step(in, out);
            }
        } catch (const vask::incomplete&) {
            side.parsed.resize(kept);
        } catch (const tarq::exception& e) {
            side.parsed.push_back(std::string("fail: ") + e.what());
            return side.parsed;
        }
        out.take_buffer();
    }
    return side.parsed;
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
