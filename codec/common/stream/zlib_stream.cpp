/*
 * Pushed input is deflated raw through zstream, whose output piles up in a netbuf until
 * take_output() moves it on; the zlib header and the running Adler-32 are kept outside the
 * deflater. Large flushed input can instead be deflated in chunks on a pool, after which the
 * deflater's window is reloaded so that later data can refer back to it. zip_writer drives a
 * compressor shared with its caller's holder and takes the output after each call.
 */
#include "codec/common/stream/zlib_stream.h"

#include <zlib.h>

#include <cstdint>
#include <string>

#include "codec/common/stream/zstream.h"
#include "foundation/base/exception.h"
#include "foundation/io/deflate_chunks.h"

namespace vask {

namespace detail {

namespace {

constexpr uint32_t max_output_step = 65536;
constexpr uint32_t output_slack = 1024;

} // namespace

void zstream::reserve_output() {
    const uint32_t in = zs.avail_in;
    // 1,000 input bytes ask for 1,050 + 1,024 = 2,074 bytes. The product is taken in 64 bits
    // because a 1 GiB piece times 105 does not fit in 32.
    uint32_t request = static_cast<uint32_t>(uint64_t{in} * 105 / 100) + output_slack;
    // With no input, as in a flush, the size of what the deflater still holds is unknown, so the
    // full step is requested. From 61,440 input bytes up the estimate reaches the cap, and
    // run_deflate() loops for the rest.
    if (in == 0 || request >= max_output_step) request = max_output_step;
    uint8_t* room = nullptr;
    uint32_t granted = 0;
    output.writable_back(request, &room, &granted, false);
    zs.next_out = room;
    zs.avail_out = granted;
}

// A completely filled output window means more may be waiting, so the loop goes round with fresh
// room; unused room means zlib has given all it will for this mode. Z_FINISH instead goes on after
// a Z_OK until Z_STREAM_END.
void zstream::run_deflate(int mode) {
    for (;;) {
        const auto [r, room_left] = step([mode](z_stream* s) { return deflate(s, mode); });
        if (mode == Z_FINISH && r == Z_STREAM_END) return;
        // This can follow a call that filled its window exactly and left nothing over: the next
        // call has no work to do, and the loop ends normally.
        if (r == Z_BUF_ERROR && room_left) return;
        if (r != Z_OK && r != Z_BUF_ERROR) throw tarq::exception("zlib_stream: deflate failed");
        if (room_left && mode != Z_FINISH) return;
    }
}

void init_raw_deflate(z_stream& zs, int level) {
    if (deflateInit2(&zs, level, Z_DEFLATED, raw_window_bits, default_mem_level,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        throw tarq::exception("zlib_stream: deflateInit failed");
}

} // namespace detail

namespace {

using detail::zstream;

template <class F> void in_pieces(const void* bytes, std::size_t n, F&& step) {
    auto* p = static_cast<const uint8_t*>(bytes);
    // A do loop, so empty input still reaches step once with a piece of 0 bytes. 2.5 GiB goes as
    // 1, 1 and 0.5 GiB.
    do {
        const std::size_t piece = n < detail::max_push_piece ? n : detail::max_push_piece;
        step(p, piece);
        p += piece;
        n -= piece;
    } while (n > 0);
}

// The zlib header deflateInit writes at the default level with a 32 KiB
// window: method 8, window 2^15, "default" level flags, check bits.
constexpr uint8_t zlib_header[2] = {0x78, 0x9c};

// The deflate data is raw, with the zlib header and trailer written here, so
// that chunks deflated elsewhere can be spliced in and the window reloaded
// after them; a single deflater's bytes are exactly what deflateInit's
// wrapped stream would give.
class stream_compress_zlib_ final : public stream_compress {
  public:
    ~stream_compress_zlib_() override {
        if (z_.initialised) deflateEnd(&z_.zs);
    }

    void push(const void* bytes, std::size_t n) override {
        start();
        in_pieces(bytes, n, [&](const uint8_t* p, std::size_t piece) {
            // Raw deflate computes no checksum, so it is carried here, over the input and not the
            // compressed bytes.
            adler_ = static_cast<uint32_t>(adler32(adler_, p, static_cast<uInt>(piece)));
            z_.set_input(p, piece);
            z_.run_deflate(Z_NO_FLUSH);
        });
        if (n) unflushed_ = true;
    }

    void flush() override {
        // Before the first push there is no deflater and nothing to force out; not even the header
        // is written.
        if (!z_.initialised) return;
        z_.set_input(nullptr, 0);
        z_.run_deflate(Z_SYNC_FLUSH);
        unflushed_ = false;
    }

    void push_flushed(const netbuf& data, const tarq::executor_pair& pool) override {
        // Chunk output goes straight into z_.output, so input still held in the deflater would
        // come out behind it, in the wrong order. Such data takes the ordinary path.
        if (!pool || data.size() < tarq::deflate_chunks_threshold || unflushed_) {
            for (netbuf::iterator it(data); it.valid(); it.next()) {
                uint8_t* piece = nullptr;
                uint32_t length = 0;
                it.get(&piece, &length);
                push(piece, length);
            }
            flush();
            return;
        }
        start();
        // The chunk deflater is given the bytes that precede data as history, so the window has to
        // be read before it is replaced below. It can be shorter than 32 KiB early in a stream.
        std::string history(detail::window_bytes, '\0');
        uInt history_length = 0;
        if (deflateGetDictionary(&z_.zs, reinterpret_cast<Bytef*>(history.data()),
                                 &history_length) != Z_OK)
            throw tarq::exception("zlib_stream: deflate failed");
        history.resize(history_length);
        const uint32_t chunks_adler =
            tarq::deflate_in_chunks(data, history, Z_DEFAULT_COMPRESSION, pool, z_.output);
        // chunks_adler covers data alone; with the length of that second part the two sums combine
        // into the one a single pass would give.
        adler_ = static_cast<uint32_t>(
            adler32_combine(adler_, chunks_adler, static_cast<z_off_t>(data.size())));
        // The next rectangle refers back into this one's last 32 KiB, as it
        // would after a single deflater.
        std::string tail;
        data.append_tail_to(tail, detail::window_bytes);
        // The deflater never saw these bytes. Without this, its next matches would measure
        // distances in an older window than the one the inflating side then has.
        if (deflateSetDictionary(&z_.zs, reinterpret_cast<const Bytef*>(tail.data()),
                                 static_cast<uInt>(tail.size())) != Z_OK)
            throw tarq::exception("zlib_stream: deflate failed");
    }

    uint32_t adler() const override { return adler_; }

    void take_output(netbuf& out) override { out.splice_back(z_.output); }

    void end() override {
        if (!z_.initialised) return;
        z_.set_input(nullptr, 0);
        z_.run_deflate(Z_FINISH);
        const uint8_t trailer[4] = {
            static_cast<uint8_t>(adler_ >> 24), static_cast<uint8_t>(adler_ >> 16),
            static_cast<uint8_t>(adler_ >> 8), static_cast<uint8_t>(adler_)};
        z_.output.append_bytes(trailer, sizeof trailer);
        if (deflateReset(&z_.zs) != Z_OK) throw tarq::exception("zlib_stream: deflateReset failed");
        // Drops the trailer and whatever else was not yet taken, so output that is wanted must be
        // taken before end().
        z_.output.clear();
        adler_ = 1;
        // deflateReset keeps the deflater allocated, so initialised stays true and start() only
        // has to write the new stream's header.
        header_due_ = true;
        unflushed_ = false;
    }

    tarq::refc_obj<stream_compress> clone() override {
        tarq::refc_obj<stream_compress_zlib_> copy(new stream_compress_zlib_);
        if (z_.initialised) {
            if (deflateCopy(&copy->z_.zs, &z_.zs) != Z_OK)
                throw tarq::exception("zlib_stream: deflateInit failed");
            // Set only once deflateCopy has succeeded, so the destructor of a failed copy does not
            // call deflateEnd.
            copy->z_.initialised = true;
            copy->adler_ = adler_;
            copy->header_due_ = header_due_;
            copy->unflushed_ = unflushed_;
        }
        return copy;
    }

  private:
    void start() {
        if (!z_.initialised) {
            z_.initialised = true;
            detail::init_raw_deflate(z_.zs, Z_DEFAULT_COMPRESSION);
        }
        if (header_due_) {
            z_.output.append_bytes(zlib_header, sizeof zlib_header);
            header_due_ = false;
        }
    }

    zstream z_;
    // 1 is the Adler-32 of empty input.
    uint32_t adler_ = 1;
    bool header_due_ = true;
    bool unflushed_ = false; // input pushed since the last flush
};

} // namespace

tarq::refc_obj<stream_compress> stream_compress::create() {
    return tarq::refc_obj<stream_compress>(new stream_compress_zlib_);
}

zip_writer::zip_writer(tarq::refc_obj<stream_compress>& holder) {
    if (!holder) holder = stream_compress::create();
    // Both references lead to one compressor, so its window and checksum carry over to the next
    // zip_writer made with the same holder.
    compressor_ = holder;
}

void zip_writer::write(const netbuf& data) {
    for (netbuf::iterator it(data); it.valid(); it.next()) {
        uint8_t* piece = nullptr;
        uint32_t length = 0;
        it.get(&piece, &length);
        compressor_->push(piece, length);
    }
    // This output may lag behind data, as the deflater can hold input back until a flush.
    compressor_->take_output(output_);
}

void zip_writer::flush() {
    compressor_->flush();
    compressor_->take_output(output_);
}

void zip_writer::write_flushed(const netbuf& data, const tarq::executor_pair& pool) {
    compressor_->push_flushed(data, pool);
    compressor_->take_output(output_);
}

} // namespace vask
