// ZRLE and Raw on 1920x1080 frames of the test corpus. Encoding: ours (on
// the codec pool for whole frames) against libvncserver's ZRLE encoder on
// the same frames, with one zlib stream deflating our tile bytes on one
// thread as the floor of a single-threaded deflate stage. Decoding: ours
// against libvncclient's decoders on the same bytes.
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <map>
#include <string>
#include <vector>

#include "codec/server/zrle_encoder.h"
#include "codec/testing/coder_rig.h"

namespace {

using vask::Rect;
using vask_test::image;
using vask_test::image_kind;

constexpr int32_t width = 1920;
constexpr int32_t height = 1080;
constexpr Rect whole{0, 0, width, height};
constexpr image_kind kinds[] = {image_kind::text, image_kind::terminal, image_kind::photo,
                                image_kind::gradient, image_kind::solid};

const image& frame_of(int64_t kind) {
    static std::map<int64_t, image> frames;
    auto it = frames.find(kind);
    if (it == frames.end())
        it = frames.emplace(kind, vask_test::make_image(kinds[kind], width, height)).first;
    return it->second;
}

vask::PixelFormat client_format(int64_t bpp) {
    return bpp == 16 ? vask_test::format_565() : vask_test::format_888();
}

void label(benchmark::State& state, int64_t kind, std::size_t bytes) {
    state.SetLabel(std::string(vask_test::image_kind_name(kinds[kind])) + " " +
                   std::to_string(state.range(1)) + "-bit");
    state.SetItemsProcessed(int64_t(state.iterations()) * width * height);
    state.counters["bytes_per_frame"] = double(bytes);
}

void BM_ZrleEncode(benchmark::State& state) {
    const image& frame = frame_of(state.range(0));
    vask_test::encoder_rig rig(frame, client_format(state.range(1)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        rig.state.begin_update();
        vask::zrle_send_rect(rig.state, rig.context, whole);
        bytes = rig.take().size();
        rig.context.lossy_marked.clear();
    }
    label(state, state.range(0), bytes);
}

void BM_LibVncServerZrleEncode(benchmark::State& state) {
    const image& frame = frame_of(state.range(0));
    const vnc_format f = vask_test::to_vnc(client_format(state.range(1)));
    vnc_encoder* server = vnc_encoder_open(frame.pixels.data(), width, height, &f);
    vnc_bytes out{};
    std::size_t bytes = 0;
    for (auto _ : state) {
        out.size = 0;
        if (vnc_encoder_rect(server, 16, 0, 0, width, height, &out) != 0)
            state.SkipWithError("libvncserver failed");
        bytes = out.size;
    }
    vnc_bytes_free(&out);
    vnc_encoder_close(server);
    label(state, state.range(0), bytes);
}

// zlib at the level both encoders use, over our tile bytes, sync-flushed on
// one stream: what the deflate stage costs at least.
void BM_DeflateFloor(benchmark::State& state) {
    const image& frame = frame_of(state.range(0));
    vask_test::encoder_rig rig(frame, client_format(state.range(1)));
    netbuf tiles;
    Rect r = whole;
    vask::zrle_encode_rect(rig.state, rig.context, r, tiles);
    const std::string in = tiles.to_string();
    z_stream z{};
    deflateInit(&z, Z_DEFAULT_COMPRESSION);
    std::vector<uint8_t> out(deflateBound(&z, in.size()) + 64);
    std::size_t bytes = 0;
    for (auto _ : state) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = uInt(in.size());
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        deflate(&z, Z_SYNC_FLUSH);
        bytes = out.size() - z.avail_out;
    }
    deflateEnd(&z);
    label(state, state.range(0), bytes);
    state.counters["tile_bytes"] = double(in.size());
}

// One rectangle of the whole frame, encoded by us on a fresh zlib stream.
std::string encoded_frame(int64_t kind, int64_t bpp, bool zrle) {
    vask_test::encoder_rig rig(frame_of(kind), client_format(bpp));
    if (!zrle) return vask_test::raw_rect(rig, whole).to_string();
    vask::zrle_send_rect(rig.state, rig.context, whole);
    return rig.take().to_string();
}

void decode_ours(benchmark::State& state, bool zrle) {
    const std::string bytes = encoded_frame(state.range(0), state.range(1), zrle);
    vask::rect_decoder_state decoder;
    decoder.format = client_format(state.range(1));
    vask_test::memory_frame frame(width, height);
    frame.record_puts = false;
    decoder.frame = &frame;
    const netbuf message = netbuf::from_string(bytes);
    for (auto _ : state) {
        decoder.zrle_stream = {}; // every frame decodes from a fresh stream
        netbuf copy = message;
        vask::stream_in_nb in(&copy);
        Rect r;
        int32_t encoding = 0;
        vask::read_rect_header(in, r, encoding);
        if (zrle)
            vask::decode_zrle_rect(decoder, r, in);
        else
            vask::decode_raw_rect(decoder, r, in, frame);
    }
    label(state, state.range(0), bytes.size());
}

void decode_libvncclient(benchmark::State& state, bool zrle) {
    const std::string rect = encoded_frame(state.range(0), state.range(1), zrle);
    const std::string message =
        std::string("\0\0\0\1", 4) + rect; // FramebufferUpdate of one rectangle
    const vnc_format f = vask_test::to_vnc(client_format(state.range(1)));
    vnc_decoder* client = vnc_decoder_open(width, height, &f);
    for (auto _ : state) {
        vnc_decoder_reset_stream(client);
        if (vnc_decoder_message(client, reinterpret_cast<const unsigned char*>(message.data()),
                                message.size()) != 0)
            state.SkipWithError("libvncclient failed");
    }
    vnc_decoder_close(client);
    label(state, state.range(0), rect.size());
}

void BM_ZrleDecode(benchmark::State& state) {
    decode_ours(state, true);
}
void BM_LibVncClientZrleDecode(benchmark::State& state) {
    decode_libvncclient(state, true);
}
void BM_RawDecode(benchmark::State& state) {
    decode_ours(state, false);
}
void BM_LibVncClientRawDecode(benchmark::State& state) {
    decode_libvncclient(state, false);
}

// Wall time: our encoder works on the codec pool as well. Each case warms
// up first, so the first one does not pay for faulting in the corpus, the
// pool's threads and zlib's state.
void timing(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.3);
}

void corpus_args(benchmark::internal::Benchmark* b) {
    for (int64_t bpp : {32, 16})
        for (int64_t k = 0; k < int64_t(std::size(kinds)); ++k)
            b->Args({k, bpp});
    timing(b);
}

void raw_args(benchmark::internal::Benchmark* b) {
    b->Args({2, 32})->Args({2, 16});
    timing(b);
}

BENCHMARK(BM_ZrleEncode)->Apply(corpus_args);
BENCHMARK(BM_LibVncServerZrleEncode)->Apply(corpus_args);
BENCHMARK(BM_DeflateFloor)->Apply(corpus_args);
BENCHMARK(BM_ZrleDecode)->Apply(corpus_args);
BENCHMARK(BM_LibVncClientZrleDecode)->Apply(corpus_args);
BENCHMARK(BM_RawDecode)->Apply(raw_args);
BENCHMARK(BM_LibVncClientRawDecode)->Apply(raw_args);

} // namespace
