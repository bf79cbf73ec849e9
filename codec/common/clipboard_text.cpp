/*
 * Converts cut text in place between the UTF-8 held in memory and its wire form. Outbound text is
 * recoded and then deflated; inbound text is inflated and then recoded, the exact reverse.
 */
#include "codec/common/clipboard_text.h"

#include "codec/common/debug.h"
#include "codec/common/text.h"
#include "codec/common/wire_limits.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/zlib_filter.h"
#include "foundation/log/log.h"

namespace vask {

namespace {

constexpr tarq::log_ctx clipboard_log("clipboard_driver");

} // namespace

void cut_utf8(std::string& text, std::size_t n) {
    // Past this return text[n] exists and is the first byte to drop, so it must not be a
    // continuation byte. Cutting 61 c3 a9 to 2 finds a9 there, steps back to 1 and keeps only 61.
    if (text.size() <= n) return;
    // Back off over continuation bytes so no sequence is split.
    while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xc0) == 0x80)
        --n;
    text.resize(n);
}

void clipboard_text_out(std::string& text, bool unicode, bool compress) {
    if (!unicode) text = latin1_from_utf8(text);
    if (!compress) return;
    tarq::zlib_compress zip(false);
    netbuf out;
    zip.push(out, text.data(), text.size());
    zip.finish(out);
    text = out.to_string();
}

void clipboard_text_in(std::string& text, bool unicode, bool compressed) {
    if (compressed) {
        tarq::zlib_decompress unzip(false, max_cut_text_bytes);
        netbuf out;
        unzip.push(out, text.data(), text.size());
        text = out.to_string();
    }
    if (unicode) return;
    // The clipboard never reaches the log: its length stands for it.
    if (debug_on(debug_encoder)) TARQ_LOG(clipboard_log, "converting from latin1:%1%", text.size());
    text = utf8_from_latin1(text);
}

} // namespace vask
