// Large messages received in pieces: a 4 MiB ClientCutText into vask::encoder
// and a 2048 x 2048 Raw rectangle into vask::decoder, cut into pieces of
// 1,460 bytes (one TCP segment), 16 KiB and 1 MiB, and a 5.5 MB ZRLE update
// of a 1920 x 1080 photograph into vask::decoder in 64 KiB pieces or whole.
// Yardsticks: the same pieces appended to a plain growing std::vector, and
// libvncclient decoding the rectangle from memory.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/client/decoder.h"
#include "codec/common/encodings.h"
#include "codec/common/messages.h"
#include "codec/server/encoder.h"
#include "codec/server/zrle_encoder.h"
#include "codec/testing/capture_owner.h"
#include "codec/testing/coder_rig.h"
#include "codec/testing/decoder_fixture.h"
#include "codec/testing/fake_desktop_driver.h"
#include "codec/testing/vnc_oracle.h"

namespace {

// 4 << 20 is 4,194,304 characters of text, so pieces of 1,460 bytes mean close to 2,900 calls of
// received for one message.
constexpr std::size_t cut_text_bytes = std::size_t{4} << 20;
// 2048 x 2048 is 4,194,304 pixels, or 16 MiB at the 32 bits per pixel that the libvncclient run
// declares.
constexpr int32_t rect_side = 2048;
// Generous: before input was kept appendable, small pieces took minutes.
constexpr int wait_ms = 3600 * 1000;

// Built on the first call and kept. The benchmarks fetch it ahead of their loops, so making it is
// not timed, and the encoder and the vector yardstick are fed identical bytes.
const std::string& cut_text_message() {
    static const std::string m = vask_test::server_bytes([](vask::stream_out& out) {
        vask::write_cut_text(out, std::string(cut_text_bytes, 'x'), 0, false);
    });
    return m;
}

// A complete framebuffer update: a header announcing one rectangle, the rectangle's own header,
// then one colour repeated for all its pixels. The decoder, the vector and libvncclient all take
// this same string.
const std::string& raw_update() {
    static const std::string m =
        vask_test::update_header(1) +
        vask_test::rect_header({0, 0, rect_side, rect_side}, vask::enc_raw) +
        vask_test::raw_pixels(rect_side * rect_side, 0x00336699);
    return m;
}

// Hands the message over in order, each piece in a new netbuf that feed may consume. The last
// piece is whatever remains: 4,000 bytes in pieces of 1,460 go out as 1,460, 1,460 and 1,080. An
// empty message causes no call, and piece must not be 0, or the offset would never advance.
template <class Feed> void feed_pieces(const std::string& message, std::size_t piece, Feed&& feed) {
    for (std::size_t at = 0; at < message.size(); at += piece) {
        netbuf nb;
        nb.append_bytes(message.data() + at, std::min(piece, message.size() - at));
        feed(nb);
    }
}

void set_bytes(benchmark::State& state, const std::string& message) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(message.size()));
}

void BM_encoder_cut_text(benchmark::State& state) {
    auto driver = tarq::make_refc<vask_test::fake_desktop_driver>(64, 48);
    // The factory is set for the whole process and its lambda holds a reference to the driver, so
    // it must be in place before the encoder starts and is cleared again at the end.
    vask::set_desktop_driver_factory([driver](const tarq::executor_pair&) {
        return tarq::refc_obj<vask::desktop_driver>(driver);
    });
    auto owner = tarq::make_refc<vask_test::capture_owner>();
    auto enc = vask::encoder::create(owner);
    enc->start();
    // The client's half of an RFB 3.8 handshake: the version line, security type 1 (None), then
    // ClientInit with its shared flag set. Only after these does the encoder read ordinary client
    // messages such as the cut text.
    for (const char* opening : {"RFB 003.008\n", "\1", "\1"}) {
        netbuf nb = netbuf::from_string(opening);
        enc->received(nb);
    }
    // Drained ahead of the loop, so that the handshake is not charged to the first iteration.
    vask_test::drain(enc);
    const std::string& message = cut_text_message();
    for (auto _ : state) {
        feed_pieces(message, static_cast<std::size_t>(state.range(0)),
                    [&](netbuf& nb) { enc->received(nb); });
        // Inside the loop on purpose: the time of an iteration includes draining the encoder, not
        // just handing it the pieces.
        vask_test::drain(enc);
    }
    set_bytes(state, message);
    // An encoder that gave up on the input could look very fast, so a recorded close turns the run
    // into an error instead of a figure.
    const auto calls = owner->calls();
    if (std::count(calls.begin(), calls.end(), "close") != 0)
        state.SkipWithError("the encoder stopped");
    enc->stop();
    vask_test::drain(enc);
    vask_test::release_when_idle(enc);
    vask::set_desktop_driver_factory(nullptr);
}

// Runs after everything posted to the decoder before it, however long that takes.
void settle(vask::decoder& d, vask_test::recording_owner& owner) {
    // A new token for each call, so the answer to an earlier shortcut cannot end this wait. The
    // lock covers only the increment and is released before the shortcut is sent.
    uint32_t token;
    {
        std::lock_guard<std::mutex> g(owner.lock);
        token = ++owner.next_token;
    }
    d.shortcut(token);
    owner.wait_until([&] { return owner.last_shortcut == token; }, wait_ms);
}

// Adds up the presents of the owner's frames, walking the indices until frame() returns null. It
// is a running total, so a caller reusing one owner has to compare it with an earlier reading.
int presents(vask_test::recording_owner& owner) {
    int n = 0;
    for (std::size_t i = 0; auto frame = owner.frame(i); ++i)
        n += frame->presents();
    return n;
}

void BM_decoder_raw_rect(benchmark::State& state) {
    auto owner = tarq::make_refc<vask_test::recording_owner>();
    auto d = vask::decoder::create(tarq::refc_obj<vask::decoder::transport>(owner.raw()));
    d->set_quality("ZRLE_24");
    netbuf opening = netbuf::from_string(vask_test::handshake_39(rect_side, rect_side));
    // The handshake fixes the desktop at the size of the rectangle; settling after it keeps the
    // setup out of the timed loop.
    d->received(opening);
    settle(*d, *owner);
    const std::string& message = raw_update();
    for (auto _ : state) {
        const int before = presents(*owner);
        feed_pieces(message, static_cast<std::size_t>(state.range(0)),
                    [&](netbuf& nb) { d->received(nb); });
        // The clock must not stop when the last piece is handed over, but when the decoder has
        // worked through it.
        settle(*d, *owner);
        // One update must add exactly one present: from 3 the total has to reach 4. Staying at 3
        // or reaching 5 both end the run with an error.
        if (presents(*owner) != before + 1) {
            state.SkipWithError("the rectangle was not presented");
            break;
        }
    }
    set_bytes(state, message);
    vask_test::stop_and_release(d, *owner);
}

constexpr int32_t photo_width = 1920;
constexpr int32_t photo_height = 1080;

// One rectangle of the whole photograph at 32 bits (3-byte CPIXELs), the
// format the decoder asks for, on a fresh zlib stream.
const std::string& zrle_photo_update() {
    // The lambda runs once. The rig collects only the encoded rectangle, so the update header
    // announcing one rectangle is put in front to make a message the decoder accepts.
    static const std::string m = [] {
        const vask_test::image photo =
            vask_test::make_image(vask_test::image_kind::photo, photo_width, photo_height);
        vask_test::encoder_rig rig(photo, vask_test::format_888());
        vask::zrle_send_rect(rig.state, rig.context, {0, 0, photo_width, photo_height});
        return vask_test::update_header(1) + rig.take().to_string();
    }();
    return m;
}

// CPU time of all threads of the process together, so decoding done off the benchmark's thread is
// counted. 2 s and 500,000,000 ns give 2,500 ms.
double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Argument: piece size, 0 for the whole update in one piece. Each update
// goes to a fresh decoder (its inflate stream starts with the update);
// making it and the handshake are not timed.
void BM_decoder_zrle_update(benchmark::State& state) {
    const std::string& message = zrle_photo_update();
    const std::size_t piece =
        state.range(0) ? static_cast<std::size_t>(state.range(0)) : message.size();
    double cpu_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto owner = tarq::make_refc<vask_test::recording_owner>();
        auto d = vask::decoder::create(tarq::refc_obj<vask::decoder::transport>(owner.raw()));
        d->set_quality("ZRLE_24");
        netbuf opening = netbuf::from_string(vask_test::handshake_39(photo_width, photo_height));
        d->received(opening);
        settle(*d, *owner);
        // Pausing the benchmark's timer does not stop the process CPU clock, so this reading is
        // taken after the handshake has settled and subtracted later.
        const double cpu_start = process_cpu_ms();
        state.ResumeTiming();
        feed_pieces(message, piece, [&](netbuf& nb) { d->received(nb); });
        settle(*d, *owner);
        state.PauseTiming();
        cpu_ms += process_cpu_ms() - cpu_start;
        // The owner is new in each iteration, so the total itself must be 1 and no earlier reading
        // is needed.
        const bool shown = presents(*owner) == 1;
        vask_test::stop_and_release(d, *owner);
        // Resumed before the check, so that the pause is matched on the failing path too.
        state.ResumeTiming();
        if (!shown) {
            state.SkipWithError("the update was not presented");
            break;
        }
    }
    set_bytes(state, message);
    state.counters["cpu_ms_per_update"] = cpu_ms / static_cast<double>(state.iterations());
    state.counters["update_MB"] = static_cast<double>(message.size()) / 1e6;
}

void BM_vector_append(benchmark::State& state, const std::string& message) {
    for (auto _ : state) {
        // A new, empty vector each time, so its repeated growth and copying are part of the
        // yardstick.
        std::vector<uint8_t> input;
        feed_pieces(message, static_cast<std::size_t>(state.range(0)), [&](netbuf& nb) {
            // The bytes of a netbuf are reached segment by segment, so each segment is appended in
            // turn.
            for (netbuf::iterator it(nb); it.valid(); it.next()) {
                uint8_t* data = nullptr;
                uint32_t n = 0;
                it.get(&data, &n);
                input.insert(input.end(), data, data + n);
            }
        });
        benchmark::DoNotOptimize(input.data());
    }
    set_bytes(state, message);
}

void BM_libvncclient_raw_rect(benchmark::State& state) {
    // Shifts of 16, 8 and 0 with maxima of 255 make the pixel 0x00336699 red 0x33, green 0x66 and
    // blue 0x99.
    const vnc_format f{32, 24, 0, 1, 255, 255, 255, 16, 8, 0};
    vnc_decoder* client = vnc_decoder_open(rect_side, rect_side, &f);
    const std::string& message = raw_update();
    for (auto _ : state) {
        if (vnc_decoder_message(client, reinterpret_cast<const unsigned char*>(message.data()),
                                message.size()) != 0) {
            state.SkipWithError("libvncclient refused the rectangle");
            break;
        }
    }
    set_bytes(state, message);
    vnc_decoder_close(client);
}

// Wall time is used because the decoder benchmarks wait for work to finish, and waiting does not
// show in the calling thread's CPU time.
void pieces(benchmark::internal::Benchmark* b) {
    b->Arg(1460)->Arg(16 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_encoder_cut_text)->Apply(pieces);
BENCHMARK_CAPTURE(BM_vector_append, cut_text, cut_text_message())->Apply(pieces);
BENCHMARK(BM_decoder_raw_rect)->Apply(pieces);
BENCHMARK_CAPTURE(BM_vector_append, raw_rect, raw_update())->Apply(pieces);
BENCHMARK(BM_libvncclient_raw_rect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_decoder_zrle_update)
    ->Arg(0)
    ->Arg(64 << 10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
