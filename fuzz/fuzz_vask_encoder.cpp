// Any bytes from a viewer, fed to the encoder with a scripted desktop in
// pieces whose size the first byte picks. The encoder may end the stream on a
// protocol error, but nothing else: no crash, no read outside a buffer.
#include <cstdint>
#include <cstdlib>

#include "codec/server/encoder.h"
#include "codec/testing/capture_owner.h"
#include "codec/testing/fake_desktop_driver.h"
#include "foundation/io/netbuf.h"
#include "fuzz_start.h"

using vask_test::drain;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        ::setenv("ZARN_VASK_CPU_THROTTLING", "false", 1);
        return fuzz_start();
    }();
    if (!ready || size < 1) return 0;
    auto driver = tarq::make_refc<vask_test::fake_desktop_driver>(40, 30);
    vask::set_desktop_driver_factory([driver](const tarq::executor_pair&) {
        return tarq::refc_obj<vask::desktop_driver>(driver);
    });
    auto owner = tarq::make_refc<vask_test::capture_owner>();
    auto enc = vask::encoder::create(owner);
    vask::encoder_settings s;
    s.control_keyboard = s.control_mouse = s.control_clipboard = s.clipboard_accept =
        s.clipboard_notify = true;
    enc->set_settings(s);
    enc->start();
    const std::size_t piece = std::size_t{data[0]} + 1;
    for (std::size_t at = 1; at < size; at += piece) {
        netbuf b;
        b.append_bytes(data + at, std::min(piece, size - at));
        enc->received(b);
    }
    drain(enc);
    enc->stop();
    drain(enc);
    return 0;
}
