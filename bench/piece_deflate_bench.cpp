// The transfer's deflate step on one core: 128 KiB pieces of the transfer
// bench's 8:1 text, each deflated with the 32 KiB before it as dictionary and
// ended with a sync flush, as the sender's workers do. zlib at the level the
// stream uses against Intel's ISA-L deflate at its levels, on bytes out
// (ratio) and input rate. Every piece is inflated back with zlib and compared,
// so a coder counts only when a standard inflater reads it.
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifdef HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace {

// The input is cut into pieces, and one coder function, zlib's or ISA-L's, compresses them in turn
// behind a common signature. A piece depends on the raw text before it and not on earlier output,
// so each call can stand alone. run drives the loop, hands the output to the zlib check and
// reports speed and ratio. The level comes from the benchmark's argument and must be one the
// chosen coder accepts.
constexpr std::size_t piece_bytes = std::size_t{128} << 10;
constexpr std::size_t window = std::size_t{32} << 10;
constexpr std::size_t input_bytes = std::size_t{32} << 20;

// The transfer bench's text set when it is there, else the same kind of text.
const std::string& input() {
    static const std::string text = [] {
        // An empty variable counts as unset.
        const char* dir = std::getenv("FT_BENCH_DIR");
        const std::string path = std::string(dir && *dir ? dir : "/tmp/ft-bench-data") +
                                 "/src-text_1GiB/text_1GiB/text.txt";
        std::ifstream in(path, std::ios::binary);
        std::string s(input_bytes, '\0');
        // Succeeds only when the full 32 MiB is there; a missing or shorter file falls through to
        // the generated text, and clear drops whatever was read.
        if (in.read(s.data(), static_cast<std::streamsize>(s.size()))) return s;
        s.clear();
        // The multiplication wraps at 32 bits before the remainder is taken, which scatters the
        // numbers in a repeatable way: i = 0, 1, 2 give 0, 161, 226. The last line overshoots and
        // resize cuts it to length.
        for (unsigned i = 0; s.size() < input_bytes; ++i)
            s += "line " + std::to_string(i * 2654435761u % 400) + " of words\n";
        s.resize(input_bytes);
        return s;
    }();
    return text;
}

// zlib's raw inflate of one piece after its dictionary; false when it differs.
bool inflates_back(const std::string& dictionary, const std::string& out, const char* raw,
                   std::size_t n) {
    z_stream zs{};
    // Negative window bits mean raw deflate without header or checksum, with a 32 KiB window. In
    // raw mode the dictionary can be set straight after init, and it must be the one the coder
    // used.
    inflateInit2(&zs, -15);
    if (!dictionary.empty())
        inflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dictionary.data()),
                             static_cast<uInt>(dictionary.size()));
    // The spare byte lets output that is too long show up as got == n + 1 instead of stopping
    // unnoticed at n.
    std::string back(n + 1, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(out.data()));
    zs.avail_in = static_cast<uInt>(out.size());
    zs.next_out = reinterpret_cast<Bytef*>(back.data());
    zs.avail_out = static_cast<uInt>(back.size());
    const int r = inflate(&zs, Z_SYNC_FLUSH);
    const std::size_t got = back.size() - zs.avail_out;
    inflateEnd(&zs);
    // The piece ends in a sync flush and not in a final block, so Z_STREAM_END is not expected and
    // counts as a failure.
    return (r == Z_OK || r == Z_BUF_ERROR) && got == n && back.compare(0, n, raw, n) == 0;
}

using piece_coder = std::string (*)(int level, const std::string& dictionary, const char* raw,
                                    std::size_t n);

std::string zlib_piece(int level, const std::string& dictionary, const char* raw, std::size_t n) {
    // One stream per thread is kept between pieces, so its tables are allocated only when the
    // level changes. The start value is -2 because -1 is zlib's own default level.
    thread_local z_stream zs{};
    thread_local int made_level = -2;
    if (made_level != level) {
        if (made_level != -2) deflateEnd(&zs);
        zs = z_stream{};
        deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        made_level = level;
    } else {
        // Reset keeps the level and the memory but forgets the history, so the dictionary has to
        // be set again for each piece, before any input.
        deflateReset(&zs);
    }
    if (!dictionary.empty())
        deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dictionary.data()),
                             static_cast<uInt>(dictionary.size()));
    // The extra 16 bytes leave room for the empty block that a sync flush adds. The output must
    // fit, as deflate is called just once.
    std::string out(deflateBound(&zs, n) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw));
    zs.avail_in = static_cast<uInt>(n);
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_SYNC_FLUSH);
    out.resize(out.size() - zs.avail_out);
    return out;
}

#ifdef HAVE_ISAL
std::string isal_piece(int level, const std::string& dictionary, const char* raw, std::size_t n) {
    // Indexed by level, so only 0 to 3 are valid; level 0 works without a buffer and gets a null
    // pointer below.
    static const uint32_t level_buf_sizes[] = {0, ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL2_DEFAULT,
                                               ISAL_DEF_LVL3_DEFAULT};
    thread_local std::vector<uint8_t> level_buf;
    level_buf.resize(level_buf_sizes[level]);
    isal_zstream zs;
    // Init writes defaults into the stream, so the level, buffer and flush settings have to come
    // after it.
    isal_deflate_init(&zs);
    zs.level = static_cast<uint32_t>(level);
    zs.level_buf = level_buf.empty() ? nullptr : level_buf.data();
    zs.level_buf_size = static_cast<uint32_t>(level_buf.size());
    zs.flush = SYNC_FLUSH;
    // Leaves the stream open, as zlib's sync flush does, so both outputs pass the same check.
    zs.end_of_stream = 0;
    if (!dictionary.empty())
        isal_deflate_set_dict(&zs, reinterpret_cast<uint8_t*>(const_cast<char*>(dictionary.data())),
                              static_cast<uint32_t>(dictionary.size()));
    // Room for input that does not compress: 131,072 + 16,384 + 1024 = 148,480 bytes for a full
    // piece.
    std::string out(n + n / 8 + 1024, '\0');
    zs.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(raw));
    zs.avail_in = static_cast<uint32_t>(n);
    zs.next_out = reinterpret_cast<uint8_t*>(out.data());
    zs.avail_out = static_cast<uint32_t>(out.size());
    isal_deflate(&zs);
    out.resize(out.size() - zs.avail_out);
    return out;
}
#endif

void run(benchmark::State& state, piece_coder coder) {
    const int level = static_cast<int>(state.range(0));
    // The first call builds the text, here before the loop, so that time is not measured.
    const std::string& text = input();
    std::size_t out_bytes = 0;
    bool readable = true;
    for (auto _ : state) {
        // Starts again in each pass, so the ratio below describes one pass over the text however
        // many were run.
        out_bytes = 0;
        for (std::size_t at = 0; at < text.size(); at += piece_bytes) {
            // The first piece has an empty dictionary. The second starts at 131,072 and takes the
            // 32,768 bytes from 98,304 on.
            const std::size_t from = at > window ? at - window : 0;
            const std::string dictionary = text.substr(from, at - from);
            const std::size_t n = std::min(piece_bytes, text.size() - at);
            const std::string out = coder(level, dictionary, text.data() + at, n);
            out_bytes += out.size();
            if (state.iterations() == 0 && !inflates_back(dictionary, out, text.data() + at, n))
                readable = false;
        }
    }
    if (!readable) state.SkipWithError("zlib does not read the output back");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    // Input over output: 32 MiB packed into 4 MiB gives 8, and higher is better.
    state.counters["ratio"] = static_cast<double>(text.size()) / static_cast<double>(out_bytes);
}

void BM_zlib_piece(benchmark::State& state) {
    run(state, zlib_piece);
}
BENCHMARK(BM_zlib_piece)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->MinTime(2);

#ifdef HAVE_ISAL
void BM_isal_piece(benchmark::State& state) {
    run(state, isal_piece);
}
BENCHMARK(BM_isal_piece)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->MinTime(2);
#endif

} // namespace
