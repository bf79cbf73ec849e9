/*
 * Wraps zlib's deflate and inflate behind the stream_compress and stream_decompress interfaces. A
 * push hands its input to zlib piece by piece, and the result gathers in the filter's own netbuf
 * until take_output splices it onto the caller's. Both filters share one stepping helper that
 * finds output room, makes one zlib call and returns the unused tail. zip_writer sits on top: it
 * can share a compressor with other writers, and it collects the output after every write and
 * flush.
 */
#include "codec/stream/zlib_stream.h"

#include <zlib.h>

#include <cstdint>

#include "foundation/base/exception.h"

namespace vask {

namespace {

constexpr uint32_t max_output_step = 65536;
constexpr uint32_t output_slack = 1024;

// zlib state and its collected output, shared by both filters.
struct zstream {
    // Zeroed because the init calls read zalloc, zfree and opaque, and null there selects zlib's
    // own allocator.
    z_stream zs{};
    bool initialised = false;
    netbuf output;

    // Room at the end of the output for one zlib call, sized from the input.
    void reserve_output() {
        const uint32_t in = zs.avail_in;
        // Input size plus 5% plus slack, so 1000 bytes ask for 1050 + 1024 = 2074. The product is
        // taken in 64 bits because 105 times a full piece would overflow 32.
        uint32_t request = static_cast<uint32_t>(uint64_t{in} * 105 / 100) + output_slack;
        // With no input left zlib may still hold a lot of output, so the largest step is asked
        // for; inputs of 61440 bytes and up reach the same cap.
        if (in == 0 || request >= max_output_step) request = max_output_step;
        uint8_t* room = nullptr;
        uint32_t granted = 0;
        output.writable_back(request, &room, &granted, false);
        zs.next_out = room;
        zs.avail_out = granted;
    }
    void give_back_output() {
        if (zs.avail_out) output.drop_back(zs.avail_out);
    }
    // One deflate or inflate call with fresh output room: its result, and
    // whether it left room unused (the output window was not filled).
    struct step_result {
        int code;
        bool room_left;
    };
    template <class Call> step_result step(Call&& call) {
        reserve_output();
        const int code = call(&zs);
        // A full window means zlib may have more to write, so the run loops call again.
        const bool room_left = zs.avail_out != 0;
        give_back_output();
        return {code, room_left};
    }
    void set_input(const void* bytes, std::size_t n) {
        zs.next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
        zs.avail_in = static_cast<uInt>(n);
    }
};

// zlib counts input in 32 bits; larger pushes go in pieces.
constexpr std::size_t max_push_piece = std::size_t{1} << 30;

template <class F> void in_pieces(const void* bytes, std::size_t n, F&& step) {
    auto* p = static_cast<const uint8_t*>(bytes);
    do {
        const std::size_t piece = n < max_push_piece ? n : max_push_piece;
        step(p, piece);
        p += piece;
        n -= piece;
    } while (n > 0);
}

class stream_compress_zlib_ final : public stream_compress {
  public:
    ~stream_compress_zlib_() override {
        if (z_.initialised) deflateEnd(&z_.zs);
    }

    void push(const void* bytes, std::size_t n) override {
        // zlib's state is set up on the first push, so a compressor that never receives data
        // allocates none, and its flush and end do nothing.
        if (!z_.initialised) {
            z_.initialised = true;
            if (deflateInit(&z_.zs, Z_DEFAULT_COMPRESSION) != Z_OK)
                throw tarq::exception("zlib_stream: deflateInit failed");
        }
        in_pieces(bytes, n, [&](const uint8_t* p, std::size_t piece) {
            z_.set_input(p, piece);
            run(Z_NO_FLUSH);
        });
    }

    void flush() override {
        if (!z_.initialised) return;
        z_.set_input(nullptr, 0);
        run(Z_SYNC_FLUSH);
    }

    void take_output(netbuf& out) override { out.splice_back(z_.output); }

    void end() override {
        if (!z_.initialised) return;
        z_.set_input(nullptr, 0);
        run(Z_FINISH);
        // The reset keeps zlib's memory and leaves initialised set, so the next push begins a new
        // stream with its own header. Output not taken by now, the trailer included, is dropped by
        // the clear.
        if (deflateReset(&z_.zs) != Z_OK) throw tarq::exception("zlib_stream: deflateReset failed");
        z_.output.clear();
    }

    tarq::refc_obj<stream_compress> clone() override {
        tarq::refc_obj<stream_compress_zlib_> copy(new stream_compress_zlib_);
        if (z_.initialised) {
            // Copies the window and pending bits, so both compressors can go on from the same
            // point; output already collected stays with the original.
            if (deflateCopy(&copy->z_.zs, &z_.zs) != Z_OK)
                throw tarq::exception("zlib_stream: deflateInit failed");
            copy->z_.initialised = true;
        }
        return copy;
    }

  private:
    // Runs deflate until it leaves room in the output window. A call that
    // cannot make progress (nothing new to flush) is not a failure.
    void run(int mode) {
        for (;;) {
            const auto [r, room_left] = z_.step([mode](z_stream* zs) { return deflate(zs, mode); });
            if (mode == Z_FINISH && r == Z_STREAM_END) return;
            if (r == Z_BUF_ERROR && room_left) return;
            if (r != Z_OK && r != Z_BUF_ERROR) throw tarq::exception("zlib_stream: deflate failed");
            if (room_left && mode != Z_FINISH) return;
        }
    }

    zstream z_;
};

class stream_decompress_zlib_ final : public stream_decompress {
  public:
    stream_decompress_zlib_() {
        if (inflateInit(&z_.zs) != Z_OK) throw tarq::exception("zlib_stream: inflateInit failed");
        z_.initialised = true;
    }
    ~stream_decompress_zlib_() override { inflateEnd(&z_.zs); }

    void push(const void* bytes, std::size_t n) override {
        in_pieces(bytes, n, [&](const uint8_t* p, std::size_t piece) {
            z_.set_input(p, piece);
            run(Z_NO_FLUSH);
        });
    }

    void flush() override {
        z_.set_input(nullptr, 0);
        run(Z_SYNC_FLUSH);
    }

    void take_output(netbuf& out) override { out.splice_back(z_.output); }

    void end() override {
        flush();
        z_.output.clear();
    }

  private:
    void run(int mode) {
        for (;;) {
            const auto [r, room_left] = z_.step([mode](z_stream* zs) { return inflate(zs, mode); });
            // Z_STREAM_END throws here too, so the input has to be a stream that is flushed but
            // not finished.
            if (r != Z_OK && r != Z_BUF_ERROR) throw tarq::exception::error_in("stream_");
            if (room_left) return;
        }
    }

    zstream z_;
};

} // namespace

tarq::refc_obj<stream_compress> stream_compress::create() {
    return tarq::refc_obj<stream_compress>(new stream_compress_zlib_);
}

tarq::refc_obj<stream_decompress> stream_decompress::create() {
    return tarq::refc_obj<stream_decompress>(new stream_decompress_zlib_);
}

zip_writer::zip_writer(tarq::refc_obj<stream_compress>& holder) {
    if (!holder) holder = stream_compress::create();
    // Writers given the same holder continue one zlib stream, so later data can refer back to
    // earlier data and must be decompressed in the same order.
    compressor_ = holder;
}

void zip_writer::write(const netbuf& data) {
    for (netbuf::iterator it(data); it.valid(); it.next()) {
        uint8_t* piece = nullptr;
        uint32_t length = 0;
        it.get(&piece, &length);
        compressor_->push(piece, length);
    }
    compressor_->take_output(output_);
}

void zip_writer::flush() {
    compressor_->flush();
    compressor_->take_output(output_);
}

} // namespace vask
