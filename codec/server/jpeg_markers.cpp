/*
 * Walks the marker segments of a JPEG to find where its tables and scan begin and where the image
 * height sits. A small reader turns the chained pieces into one byte stream and counts the bytes
 * taken; the offsets in the result come from that count. The walk stops at the start of scan, and
 * throws if the data or the image ends first.
 */
#include "codec/server/jpeg_markers.h"

#include <algorithm>

#include "foundation/base/exception.h"
#include "foundation/log/log.h"

namespace vask {

namespace {

const tarq::log_ctx jpeg_dbg_log("jpeg_dbg");

constexpr uint8_t marker_soi = 0xD8;
constexpr uint8_t marker_eoi = 0xD9;
constexpr uint8_t marker_sos = 0xDA;
constexpr uint8_t marker_dht = 0xC4;

[[noreturn]] void premature_end() {
    throw tarq::exception("Premature EOF in JPEG file");
}

// The netbuf's pieces read front to back as one sequence.
class piece_reader {
  public:
    explicit piece_reader(const netbuf& buffer) : it_(buffer) { load(); }

    uint64_t offset() const { return offset_; }

    uint8_t u8() {
        // A loop, because the next piece may be empty too.
        while (p_ == end_)
            if (!advance()) premature_end();
        ++offset_;
        return *p_++;
    }
    uint32_t u16() {
        // Read in its own statement, since the order of two u8() calls inside one expression is
        // unspecified.
        const uint32_t hi = u8();
        return hi << 8 | u8();
    }
    void skip(uint64_t n) {
        while (n > 0) {
            while (p_ == end_)
                if (!advance()) premature_end();
            const uint64_t take = std::min<uint64_t>(n, static_cast<uint64_t>(end_ - p_));
            p_ += take;
            offset_ += take;
            n -= take;
        }
    }

  private:
    void load() {
        p_ = end_ = nullptr;
        if (!it_.valid()) return;
        uint8_t* piece = nullptr;
        uint32_t length = 0;
        it_.get(&piece, &length);
        p_ = piece;
        end_ = piece + length;
    }
    bool advance() {
        if (!it_.valid()) return false;
        it_.next();
        if (!it_.valid()) return false;
        load();
        return true;
    }

    netbuf::iterator it_;
    const uint8_t* p_ = nullptr;
    const uint8_t* end_ = nullptr;
    uint64_t offset_ = 0;
};

bool is_sof(uint8_t m) {
    return m >= 0xC0 && m <= 0xCF && m != marker_dht && m != 0xC8 && m != 0xCC;
}

// Markers that stand alone, without a length: restarts and the start of image.
bool has_no_segment(uint8_t m) {
    return m >= 0xD0 && m <= marker_soi;
}

void skip_segment(piece_reader& in) {
    const uint32_t length = in.u16();
    // The length includes its own two bytes; a smaller value would wrap the subtraction below into
    // a huge skip.
    if (length < 2) throw tarq::exception("Erroneous JPEG marker length");
    in.skip(length - 2);
}

} // namespace

jpeg_marker_offsets jpeg_scan_markers(const netbuf& jpeg) {
    piece_reader in(jpeg);
    jpeg_marker_offsets found;
    bool tables_seen = false;
    if (jpeg.size() < 2 || in.u8() != 0xFF || in.u8() != marker_soi)
        throw tarq::exception("Not a JPEG file");
    for (;;) {
        uint64_t garbage = 0;
        uint8_t c = in.u8();
        for (; c != 0xFF; c = in.u8())
            ++garbage;
        uint64_t at = 0;
        do {
            // 0xFF may repeat before the marker code, and the last one counts: if it is byte 20,
            // offset() is 21 and at becomes 20.
            at = in.offset() - 1;
            c = in.u8();
        } while (c == 0xFF);
        if (garbage) TARQ_LOG(jpeg_dbg_log, "Warning: garbage data found in JPEG file");

        if (c == marker_eoi) break;
        if (c == marker_sos) {
            found.scan = static_cast<uint32_t>(at);
            // Without Huffman tables the tables part is empty and the header runs up to the scan.
            if (!tables_seen) found.tables = found.scan;
            return found;
        }
        if (c == marker_dht) {
            if (!tables_seen) found.tables = static_cast<uint32_t>(at);
            tables_seen = true;
            skip_segment(in);
        } else if (is_sof(c)) {
            // Two length bytes and one precision byte lie between the marker code and the height.
            found.sof_height = static_cast<uint32_t>(in.offset() + 3);
            const uint32_t length = in.u16();
            in.skip(3); // precision and height
            in.skip(2); // width
            const uint32_t components = in.u8();
            // The fixed fields take 2 + 1 + 2 + 2 + 1 = 8 bytes, so three components need 17.
            if (length != 8 + 3 * components) throw tarq::exception("Bogus SOF marker length");
            in.skip(3 * uint64_t{components});
        } else if (!has_no_segment(c)) {
            skip_segment(in);
        }
    }
    premature_end();
}

} // namespace vask
