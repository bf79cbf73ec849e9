/*
 * Prepares text for the log file and bounds the file's size. Escaping and stamping work on single
 * values, while the collapser remembers the previous line and answers with the bytes to write and
 * how far before the end of the file they go. The caller does that write itself, so the distances
 * hold only while nothing else is appended in between.
 */
#include "foundation/log/log_file.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace tarq {

namespace {
constexpr std::size_t kept_line_reserve = 65536;
constexpr std::size_t trim_chunk = 65536;
} // namespace

std::string log_escape(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // A line feed becomes "`0a" and a backquote "`60", so escaped text stays on one line and
        // can be decoded unambiguously.
        if (c < 0x20 || c == '`') {
            out += '`';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string log_stamp(int64_t wall_ms) {
    const time_t secs = static_cast<time_t>(wall_ms / 1000);
    tm t;
    if (!gmtime_r(&secs, &t)) return "N";
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%d-%02d-%02dT%02d:%02d:%02dZ", t.tm_year + 1900,
                          t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    // Years outside 1000 to 9999 change the length and give "N".
    if (n != 20) return "N";
    return std::string(buf, 20);
}

log_repeat_collapser::output log_repeat_collapser::add(const std::string& line, std::size_t s) {
    constexpr std::size_t counter_extra = 17; // " - %10u - " and the line feed
    // Text shorter than 17 bytes after the stamp is not collapsed, so a counter line is never
    // longer than the line it stands for.
    const bool repeat = has_last_ && line.size() == last_.size() && s == last_stamp_length_ &&
                        line.size() >= s + counter_extra &&
                        line.compare(s, std::string::npos, last_, s, std::string::npos) == 0;
    if (repeat) {
        ++repeats_;
        char counter[32];
        std::snprintf(counter, sizeof counter, " - %10u - \n", repeats_);
        std::string bytes = line.substr(0, s) + counter;
        // With a 20-byte stamp the first repeat appends 37 bytes; the second goes 37 bytes before
        // the end, exactly over them, as %10u keeps the width fixed.
        const std::size_t distance = repeats_ == 1 ? 0 : bytes.size();
        return {std::move(bytes), distance};
    }
    if (last_.capacity() > kept_line_reserve && line.size() <= kept_line_reserve) {
        last_.clear();
        last_.shrink_to_fit();
        last_.reserve(kept_line_reserve);
    }
    last_ = line;
    last_stamp_length_ = s;
    has_last_ = true;
    repeats_ = 0;
    return {line, 0};
}

void log_trim_file(int fd, uint64_t size, uint64_t cap) {
    if (cap == 0 || size <= cap) return;
    // For size 1000 and cap 600, bytes 700 to 999 move to 0 to 299. Since size exceeds twice keep,
    // the copy never overwrites bytes still to be read.
    const uint64_t keep = cap / 2;
    std::vector<char> buf(trim_chunk);
    uint64_t copied = 0;
    off_t from = static_cast<off_t>(size - keep);
    while (copied < keep) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<uint64_t>(trim_chunk, keep - copied));
        const ssize_t n = pread(fd, buf.data(), want, from + static_cast<off_t>(copied));
        if (n <= 0) break;
        if (pwrite(fd, buf.data(), static_cast<std::size_t>(n), static_cast<off_t>(copied)) != n)
            return;
        copied += static_cast<uint64_t>(n);
    }
    if (ftruncate(fd, static_cast<off_t>(copied)) != 0) return;
    // pwrite and ftruncate leave the file offset alone; without this seek a plain write would land
    // past the new end and leave a hole.
    lseek(fd, 0, SEEK_END);
}

} // namespace tarq
