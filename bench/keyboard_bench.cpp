// Typing through the xkb keyboard handler against `xdotool type --delay 0`,
// both on one private Xvfb and timed until a focused window has looked up
// every character (Xutf8LookupString).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "foundation/flag/testing/scoped_flag.h"
#include "linux/desktop_conf.h"
#include "linux/keyboard_handler.h"
#include "linux/testing/key_probe.h"
#include "linux/testing/xvfb_server.h"

namespace {

constexpr int text_length = 1000;

// Upper and lower case, digits and punctuation: Shift moves on many keys.
std::string sample_text() {
    // The sentence is 54 characters long, so 19 copies make 1,026, which are then cut to 1,000.
    const std::string pangram = "The Quick brown FOX jumps over 13 lazy dogs, (or 42?) ";
    std::string text;
    while (text.size() < text_length)
        text += pangram;
    text.resize(text_length);
    return text;
}

// The order of the members matters: the server must be up before env takes its display, and the
// probe comes last so that it opens its window there. They are destroyed in reverse.
struct desktop {
    desktop() : env(server.display()) {}
    vask_linux_test::xvfb_server server;
    vask_linux_test::display_env env;
    vask_linux_test::key_probe probe;
};

// Started on first use and shared, so all benchmarks type into the same window and server start-up
// is never timed.
desktop& shared_desktop() {
    static desktop d;
    return d;
}

tarq::refc_obj<vask_linux::linux_keyboard_handler> make_xkb() {
    // Needed only while the handler is allocated, which is where the implementation is chosen.
    flag::testing::scoped_flag xkb("2021-01-28 LIB-1159 reimplement linux keyboard driver", true);
    vask_linux::desktop_conf conf;
    return vask_linux::alloc_keyboard_handler(conf);
}

void bench_injector_text(benchmark::State& state) {
    desktop& d = shared_desktop();
    auto handler = make_xkb();
    const std::string text = sample_text();
    for (auto _ : state) {
        // Without this, text left from the previous iteration could satisfy the wait.
        d.probe.clear();
        // Only presses are sent, with no wait between them. The cast keeps a negative char from
        // becoming a huge code.
        for (char c : text)
            handler->key(true, vask_linux::key_kind_unicode, static_cast<unsigned char>(c));
        if (!d.probe.wait_for_text(text)) state.SkipWithError("text not typed");
    }
    state.SetItemsProcessed(state.iterations() * text_length);
}
BENCHMARK(bench_injector_text)->Unit(benchmark::kMillisecond)->UseRealTime();

// One character at a time: from the viewer's event to the window's lookup.
void bench_injector_key_latency(benchmark::State& state) {
    desktop& d = shared_desktop();
    auto handler = make_xkb();
    const std::string text = sample_text();
    std::size_t i = 0;
    for (auto _ : state) {
        // The index carries on across iterations and wraps after the last character, so the mean
        // covers plain and shifted keys.
        const char c = text[i++ % text.size()];
        d.probe.clear();
        handler->key(true, vask_linux::key_kind_unicode, static_cast<unsigned char>(c));
        if (!d.probe.wait_for_text(std::string(1, c))) state.SkipWithError("key not typed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(bench_injector_key_latency)->Unit(benchmark::kMicrosecond)->UseRealTime();

void bench_xdotool_text(benchmark::State& state) {
    desktop& d = shared_desktop();
    const std::string text = sample_text();
    // Each iteration runs the xdotool command anew, so its start-up is part of the figure, whereas
    // the handler is made once before its loop.
    for (auto _ : state) {
        d.probe.clear();
        if (!d.server.run({"xdotool", "type", "--delay", "0", text}) ||
            !d.probe.wait_for_text(text))
            state.SkipWithError("xdotool failed");
    }
    state.SetItemsProcessed(state.iterations() * text_length);
}
BENCHMARK(bench_xdotool_text)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
