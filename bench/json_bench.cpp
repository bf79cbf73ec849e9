// zarnjson parse and write speed against RapidJSON, on a 2 KiB settings-like
// document and on a 1 MiB one, both only of what the tolerant grammar reads
// (strings, integers, arrays, objects, null).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

#include "foundation/json/zarnjson.h"

namespace {

// Adds settings until the serialised text reaches 2,048 bytes, measuring it anew each turn. Groups
// cycle through the eight names and then take the next suffix: i = 10 gives "desktop.clipboard1".
std::string settings_document() {
    zarnjson::element e;
    const char* names[] = {"quality", "scaling", "clipboard", "audio",
                           "cursor",  "monitor", "codec",     "input"};
    for (int i = 0; e.to_string().size() < 2048; ++i) {
        const std::string group = std::string("desktop.") + names[i % 8] + std::to_string(i / 8);
        e.at_path(group + ".enabled").make_string() = i % 2 ? "true" : "false";
        e.at_path(group + ".level").make_number() = i * 37;
        // Angle brackets and two-byte UTF-8 characters, so that strings are not plain ASCII words
        // throughout.
        e.at_path(group + ".label").make_string() =
            "Setting <" + std::to_string(i) + "> \xC3\xA9t\xC3\xA9";
        // The two conditions vary the shape of the groups: i = 3 has keys, i = 5 has unset, i = 15
        // has both.
        if (i % 3 == 0) e.at_path(group + ".keys[]").make_string() = "0xffe3+0x63";
        if (i % 5 == 0) e.at_path(group + ".unset");
    }
    return e.to_string();
}

std::string large_document() {
    zarnjson::element e;
    auto& items = e.make_array();
    std::string text;
    for (int i = 0; text.size() < (1u << 20); ++i) {
        zarnjson::element record;
        record.at_path("id").make_number() = i;
        record.at_path("name").make_string() = "folder/file_" + std::to_string(i) + ".txt";
        // Spreads the sizes over many digit counts; i = 3 gives 23,757. The product is formed in
        // 64 bits, so it cannot overflow int.
        record.at_path("size").make_number() = int64_t{i} * 7919 % 100000007;
        record.at_path("tags[]").make_string() = "sent";
        record.at_path("tags[]").make_string() = "resumed";
        record.at_path("parent");
        items.push_back(std::move(record));
        // Serialising after each record would make the cost of building grow with the square of
        // the count, so the length is checked once in 256 records. The document therefore passes 1
        // MiB by fewer than 256 records.
        if (i % 256 == 0) text = e.to_string();
    }
    return e.to_string();
}

// The first call builds both documents, whichever is asked for. Callers take their reference
// before the loop, so this is not timed.
const std::string& doc(int which) {
    static const std::string settings = settings_document();
    static const std::string large = large_document();
    return which == 0 ? settings : large;
}

void zarnjson_parse(benchmark::State& state) {
    const std::string& text = doc(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Declared inside the loop, so freeing the parsed tree is timed too, as it is for the
        // RapidJSON document.
        zarnjson::element e;
        e.parse(text);
        benchmark::DoNotOptimize(e.kind());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void rapidjson_parse(benchmark::State& state) {
    const std::string& text = doc(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse(text.data(), text.size());
        benchmark::DoNotOptimize(d.HasParseError());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void zarnjson_write(benchmark::State& state) {
    const std::string& text = doc(static_cast<int>(state.range(0)));
    zarnjson::element e;
    e.parse(text);
    for (auto _ : state) {
        std::string out = e.to_string();
        benchmark::DoNotOptimize(out.data());
    }
    // The rate is based on the source text, as in rapidjson_write, so both writers share one
    // denominator even if their output differs in length.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void rapidjson_write(benchmark::State& state) {
    const std::string& text = doc(static_cast<int>(state.range(0)));
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    for (auto _ : state) {
        // A new buffer each time, so its growth counts, as the new string does in zarnjson_write.
        rapidjson::StringBuffer out;
        rapidjson::Writer<rapidjson::StringBuffer> w(out);
        d.Accept(w);
        benchmark::DoNotOptimize(out.GetString());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// Argument 0: the 2 KiB settings document; 1: the 1 MiB document.
BENCHMARK(zarnjson_parse)->Arg(0)->Arg(1);
BENCHMARK(rapidjson_parse)->Arg(0)->Arg(1);
BENCHMARK(zarnjson_write)->Arg(0)->Arg(1);
BENCHMARK(rapidjson_write)->Arg(0)->Arg(1);

} // namespace
