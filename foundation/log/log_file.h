// Pieces of the log file writer: line escaping, UTC stamps, the repeat
// collapser and the trim that keeps the newest half of an oversized file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarq {

// Bytes below 0x20 and the backquote become a backquote and two lower-case hex digits.
std::string log_escape(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" (20 characters) for a wall-clock time in ms, else "N".
std::string log_stamp(int64_t wall_ms);

// Runs of identical lines (stamps aside) become the first line and one counter
// line " - <count> - " that each further repeat overwrites.
class log_repeat_collapser {
  public:
    struct output {
        std::string bytes;
        std::size_t distance; // bytes before the end of the file to write at
    };
    output add(const std::string& file_line, std::size_t stamp_length);

  private:
    std::string last_;
    std::size_t last_stamp_length_ = 0;
    bool has_last_ = false;
    uint32_t repeats_ = 0;
};

// When the file written so far (size bytes, at fd) exceeds cap, moves its newest
// cap/2 bytes to the start and truncates. Failures leave the file as written.
void log_trim_file(int fd, uint64_t size, uint64_t cap);

} // namespace tarq
