// The project's own encoder, over a fake desktop, straight into the decoder:
// for lossless presets the decoded frame equals the driver's picture, for the
// JPEG presets it comes close.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "codec/client/decoder.h"
#include "codec/server/encoder.h"
#include "codec/testing/decoder_fixture.h"
#include "codec/testing/fake_desktop_driver.h"
#include "foundation/testing/eventually.h"

namespace {

using namespace vask_test;
using vask_test::fake_desktop_driver;

// The encoder's owner: what the encoder sends goes to the decoder.
class to_decoder final : public vask::encoder_ifc::transport {
  public:
    tarq::refc_obj<vask::decoder> target;
    std::mutex lock;

    void send(netbuf& data) override {
        std::lock_guard<std::mutex> g(lock);
        if (target) target->received(data);
    }
    void close() override {}
    void message(const std::string&) override {}
    void user_active(bool) override {}
    void black_screen_end(int32_t*) override {}
    void desktop_driver(uint32_t) override {}
    void region(const vask::Rect&) override {}
    void pause(int32_t*) override {}
};

// The decoder's owner: what the decoder sends goes to the encoder.
class to_encoder final : public recording_owner {
  public:
    tarq::refc_obj<vask::encoder> target;

    void send(netbuf& data) override {
        if (target) target->received(data);
        recording_owner::send(data);
    }
};

// Largest difference of one colour channel between the frame and the picture.
int max_channel_error(stand_in::memory_frame& frame, const std::vector<uint8_t>& picture) {
    const std::vector<uint32_t> pixels = frame.pixels();
    if (pixels.size() * 4 != picture.size()) return 256;
    int worst = 0;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        uint32_t want;
        std::memcpy(&want, &picture[i * 4], 4);
        for (int shift : {0, 8, 16})
            worst = std::max(
                worst, std::abs(int((pixels[i] >> shift) & 0xFF) - int((want >> shift) & 0xFF)));
    }
    return worst;
}

class decoder_round_trip : public ::testing::TestWithParam<std::pair<const char*, int>> {};

TEST_P(decoder_round_trip, decoded_frame_follows_the_desktop) {
    const auto [preset, tolerance] = GetParam();
    auto driver = tarq::make_refc<fake_desktop_driver>(64, 48);
    driver->paint({0, 0, 64, 48}, [](int32_t x, int32_t y) {
        return uint32_t(x * 4) << 16 | uint32_t(y * 5) << 8 | uint32_t((x ^ y) * 3);
    });
    vask::set_desktop_driver_factory([driver](const tarq::executor_pair&) {
        return tarq::refc_obj<vask::desktop_driver>(driver);
    });
    auto encoder_owner = tarq::make_refc<to_decoder>();
    auto decoder_owner = tarq::make_refc<to_encoder>();
    auto enc = vask::encoder::create(encoder_owner);
    auto dec = vask::decoder::create(tarq::refc_obj<vask::decoder::transport>(decoder_owner.raw()));
    dec->set_quality(preset);
    decoder_owner->target = enc;
    {
        std::lock_guard<std::mutex> g(encoder_owner->lock);
        encoder_owner->target = dec;
    }
    enc->set_settings({});
    enc->start();

    auto close_enough = [&] {
        return tarq_test::eventually(
            [&] {
                // Frame 0 is the one presented; frame 1 is the BackBuffer.
                auto frame = decoder_owner->frame(0);
                return frame && max_channel_error(*frame.get(), driver->image()) <= tolerance;
            },
            std::chrono::seconds(10));
    };
    EXPECT_TRUE(close_enough());
    driver->scroll_up(8, 0x00ffffff);
    driver->paint({10, 10, 20, 5}, [](int32_t, int32_t) { return 0x00102030u; });
    EXPECT_TRUE(close_enough());

    {
        std::lock_guard<std::mutex> g(encoder_owner->lock);
        encoder_owner->target.reset();
    }
    dec->stop();
    decoder_owner->wait_until([&] { return decoder_owner->closes > 0; });
    decoder_owner->target.reset();
    enc->stop();
    // Pending encoder timers hold it; it must end here, not after main returns.
    tarq_test::eventually([&] { return enc->ref_count() <= 1; });
    EXPECT_EQ(enc->ref_count(), 1u);
    enc.reset();
    dec.reset();
    vask::set_desktop_driver_factory(nullptr);
}

// Every preset, with the largest channel error its format and coding allow:
// the 6 x 6 x 6 palette is 51 levels a step, 2 and 1 bits a channel 85 and
// 255, 5 or 6 bits 8 (the decoder widens without filling the low bits), and
// JPEG adds its own, the lossy presets most.
INSTANTIATE_TEST_SUITE_P(presets, decoder_round_trip,
                         ::testing::Values(std::pair<const char*, int>{"best_quality", 56},
                                           std::pair<const char*, int>{"high_speed", 26},
                                           std::pair<const char*, int>{"ZRLE_24", 0},
                                           std::pair<const char*, int>{"ZRLE_16", 8},
                                           std::pair<const char*, int>{"ZRLE_8", 26},
                                           std::pair<const char*, int>{"ZRLE_6", 43},
                                           std::pair<const char*, int>{"ZRLE_3", 128},
                                           std::pair<const char*, int>{"VASK_24_low", 48},
                                           std::pair<const char*, int>{"VASK_24_lowest", 48},
                                           std::pair<const char*, int>{"VASK_24_low_lossy", 96},
                                           std::pair<const char*, int>{"VASK_24_lowest_lossy", 96},
                                           std::pair<const char*, int>{"VASK_16_low", 56},
                                           std::pair<const char*, int>{"VASK_16_lowest", 56},
                                           std::pair<const char*, int>{"VASK_16_low_lossy", 104},
                                           std::pair<const char*, int>{"VASK_16_lowest_lossy", 104},
                                           std::pair<const char*, int>{"best_quality_ZRLE", 8},
                                           std::pair<const char*, int>{"best_quality_VASK", 56}),
                         [](const auto& info) { return std::string(info.param.first); });

} // namespace
