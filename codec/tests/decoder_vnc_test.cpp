// The decoder against a standard RFB server: Xvnc on a loopback port, bridged
// to the decoder over TCP. The decoded frame must equal `xwd -root` of the
// same display, before and after xrandr changes the size.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "codec/client/decoder.h"
#include "codec/testing/decoder_fixture.h"
#include "codec/testing/xvnc_server.h"
#include "foundation/testing/eventually.h"

namespace {

using namespace vask_test;

// The root window as xwd dumps it, as 0xRRGGBB values.
struct xwd_image {
    int32_t w = 0;
    int32_t h = 0;
    std::vector<uint32_t> pixels;
};

// Runs xwd through a pipe and parses its dump: a header of big-endian 32-bit fields, a colour
// table, then the rows. Returns false if the command can't start or the dump is too short, not 32
// bits per pixel, or over 8192 on a side; out is written only once those checks pass.
bool read_xwd(const std::string& display, xwd_image& out) {
    FILE* f = popen(("xwd -root -silent -display " + display).c_str(), "r");
    if (!f) return false;
    std::string data;
    char chunk[65536];
    for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;)
        data.append(chunk, n);
    pclose(f);
    auto be32 = [&](std::size_t field) -> uint32_t {
        const auto* p = reinterpret_cast<const uint8_t*>(data.data()) + field * 4;
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    };
    // be32 has no bounds check of its own; 100 bytes cover fields 0 to 24, and the highest one
    // read below is 19.
    if (data.size() < 100) return false;
    const uint32_t header = be32(0), width = be32(4), height = be32(5), byte_order = be32(7);
    const uint32_t bpp = be32(11), line = be32(12), ncolours = be32(19);
    if (bpp != 32 || width > 8192 || height > 8192) return false;
    // The header length comes from the dump because it includes the window name, and each colour
    // entry takes 12 bytes. A 107-byte header with 256 colours puts the pixels at 107 + 3072 =
    // 3179.
    const std::size_t start = header + std::size_t{ncolours} * 12;
    if (data.size() < start + std::size_t{line} * height) return false;
    out.w = static_cast<int32_t>(width);
    out.h = static_cast<int32_t>(height);
    out.pixels.resize(std::size_t{width} * height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            // Rows are line bytes apart, which may be more than width * 4 if the server pads them.
            const auto* p = reinterpret_cast<const uint8_t*>(data.data()) + start +
                            std::size_t{y} * line + x * 4;
            // Byte order 0 means least significant byte first, so bytes 00 80 ff give 0xff8000.
            // The fourth byte is dropped in either order.
            const uint32_t v = byte_order == 0
                                   ? uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16
                                   : uint32_t{p[3]} | uint32_t{p[2]} << 8 | uint32_t{p[1]} << 16;
            out.pixels[std::size_t{y} * width + x] = v;
        }
    return true;
}

// Sends the decoder's bytes to the server, with the UpdateRequest flag bits a
// standard server does not know cleared (it reads the byte as "incremental").
class socket_owner final : public recording_owner {
  public:
    int fd = -1;

    // The filtered bytes go to the server, while the base class is handed the original data. A
    // failed write is raised as an exception.
    void send(netbuf& data) override {
        std::string bytes = data.to_string();
        filter(bytes);
        if (!send_all(fd, bytes)) throw tarq::exception("send");
        recording_owner::send(data);
    }

  private:
    // Replaces bytes with the whole messages available so far and keeps an incomplete tail in
    // pending_ for the next call, since one send need not end on a message boundary. The result
    // may be empty.
    void filter(std::string& bytes) {
        pending_ += bytes;
        std::size_t at = 0;
        auto u16 = [&](std::size_t i) {
            return uint32_t{uint8_t(pending_[i])} << 8 | uint8_t(pending_[i + 1]);
        };
        auto u32 = [&](std::size_t i) { return u16(i) << 16 | u16(i + 2); };
        // Version answer, security type, ClientInit.
        for (; handshake_left_ > 0 && at < pending_.size(); --handshake_left_)
            ++at;
        while (at < pending_.size()) {
            const uint8_t type = static_cast<uint8_t>(pending_[at]);
            std::size_t need = 0;
            const std::size_t left = pending_.size() - at;
            if (type == 0)
                need = 20;
            else if (type == 2)
                need = left >= 4 ? 4 + 4 * std::size_t{u16(at + 2)} : SIZE_MAX;
            else if (type == 3)
                need = 10;
            else if (type == 4)
                need = 8;
            else if (type == 5)
                need = 6;
            else if (type == 6)
                need = left >= 8 ? 8 + std::size_t{u32(at + 4)} : SIZE_MAX;
            else
                need = left;
            // Also guarantees that the flag byte at at + 1 exists before it is changed below.
            if (need > left) break;
            if (type == 3) pending_[at + 1] = static_cast<char>(pending_[at + 1] & 1);
            at += need;
        }
        bytes = pending_.substr(0, at);
        pending_.erase(0, at);
    }

    std::string pending_;
    // 12 bytes of version answer, 1 of security type and 1 of ClientInit. These have no message
    // type byte, so they must be passed over before parsing starts.
    int handshake_left_ = 14;
};

// Takes a fresh dump on each call and leaves it in last even on a mismatch, so the caller can
// check its size afterwards. The top byte of decoded pixels is ignored.
bool frame_matches(socket_owner& owner, std::size_t index, const std::string& display,
                   xwd_image& last) {
    auto frame = owner.frame(index);
    if (!frame || !read_xwd(display, last)) return false;
    if (frame->size() != tarq_abi::frame_size{last.w, last.h}) return false;
    const std::vector<uint32_t> pixels = frame->pixels();
    for (std::size_t i = 0; i < pixels.size(); ++i)
        if ((pixels[i] & 0xFFFFFF) != last.pixels[i]) return false;
    return true;
}

TEST(decoder_vnc_test, decoded_frame_equals_the_servers_root_window) {
    for (const char* program : {"Xvnc", "xsetroot", "xwd", "xrandr"})
        if (!have_program(program)) GTEST_SKIP() << program << " is not installed";
    xvnc_server server("320x240");
    ASSERT_TRUE(server.started());
    const std::string& display = server.display();
    const int fd = server.connect_client();
    ASSERT_GE(fd, 0);
    // Both colours have three different channel values, so swapped red and blue would show up as a
    // mismatch.
    ASSERT_TRUE(run_quiet(
        {"xsetroot", "-display", display, "-mod", "7", "5", "-fg", "#ff8000", "-bg", "#2040c0"}));

    auto owner = tarq::make_refc<socket_owner>();
    owner->fd = fd;
    auto d = standard_viewer(owner.raw());
    std::atomic<bool> reading{true};
    // VASK_RECORD_SESSION names a file that gets every byte the server sent
    // (seeds for the decoder's fuzz target).
    const char* record_path = getenv("VASK_RECORD_SESSION");
    FILE* record = record_path ? fopen(record_path, "wb") : nullptr;
    // Feeds the decoder from its own thread, in whatever chunks recv returns, so messages may be
    // split anywhere.
    std::thread reader([&] {
        char chunk[65536];
        while (reading) {
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            if (record) fwrite(chunk, 1, static_cast<std::size_t>(n), record);
            netbuf nb;
            nb.append_bytes(chunk, static_cast<std::size_t>(n));
            d->received(nb);
        }
    });

    xwd_image image;
    auto wait_for_match = [&](std::size_t index) {
        // Polled because updates arrive asynchronously: an early comparison may see a frame that
        // is only partly drawn.
        return tarq_test::eventually([&] { return frame_matches(*owner, index, display, image); },
                                     std::chrono::seconds(10));
    };
    EXPECT_TRUE(wait_for_match(0));
    EXPECT_EQ(image.w, 320);

    ASSERT_TRUE(run_quiet({"xrandr", "-display", display, "-s", "640x480"}));
    // The new size is expected as a second frame at index 1, with frame 0 closed, rather than as a
    // resized frame 0.
    EXPECT_TRUE(wait_for_match(1));
    EXPECT_EQ(image.w, 640);
    EXPECT_TRUE(owner->frame(0)->closed());

    reading = false;
    // Wakes a reader blocked in recv, which clearing the flag alone would not do, so that join can
    // return. The record file is closed only after the join because the reader writes to it.
    shutdown(fd, SHUT_RDWR);
    reader.join();
    if (record) fclose(record);
    d->stop();
    owner->wait_until([&] { return owner->closes > 0; });
    close(fd);
}

} // namespace
