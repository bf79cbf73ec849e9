// The clipboard text as cut-text messages carry it, on both sides of the
// connection: Latin-1 or UTF-8, deflated when the peer accepts it, and cut
// without splitting a UTF-8 sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vask {

// Latin-1 unless unicode (latin1_from_utf8), then deflated (zlib framing)
// with compress.
void clipboard_text_out(std::string& text, bool unicode, bool compress);
// Inflated (at most max_cut_text_bytes) when compressed, then read as Latin-1
// unless unicode. Data that does not inflate throws the zlib failure "push".
void clipboard_text_in(std::string& text, bool unicode, bool compressed);
// Cuts text to at most n bytes without splitting a UTF-8 sequence.
void cut_utf8(std::string& text, std::size_t n);

struct cut_text {
    std::string text;
    uint8_t flags = 0;      // bit 0: zlib-compressed
    uint32_t direction = 0; // 1: from the server side

    static void assign(cut_text& record, const std::string& text) {
        record.text = text;
        record.flags = 0;
    }
};

} // namespace vask
