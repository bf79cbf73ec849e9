// The receiver's inflater: the compressed payloads of one transfer are
// consecutive pieces of one zlib stream, each ending with a sync flush. A
// piece inflates to exactly the length its packet declares; output beyond it
// is never produced, so a small payload cannot demand unbounded memory.
// ISA-L inflates (the same bytes as zlib's inflate, at about twice its speed)
// below the zlib header, which is read here; the stream never ends, so its
// Adler-32 is never checked and not computed.
#pragma once

#include <cstdint>
#include <memory>

class netbuf;

namespace ft_impl {

class packet_inflater {
  public:
    packet_inflater(); // zlib framing
    ~packet_inflater();
    packet_inflater(const packet_inflater&) = delete;
    packet_inflater& operator=(const packet_inflater&) = delete;

    enum class result {
        ok,
        too_long,   // the declared length exceeds max_data_length
        overrun,    // the payload holds more than it declared
        short_data, // the payload ended before the declared length
        bad_data,   // zlib refused the bytes (the stream is unusable afterwards)
    };

    // Appends exactly `declared` bytes to out on ok; on any other result out
    // holds at most `declared` new bytes and the transfer must abort.
    [[nodiscard]] result inflate(const netbuf& payload, int64_t declared, netbuf& out);

  private:
    struct stream;
    bool take_header(const uint8_t*& bytes, uint32_t& length);
    std::unique_ptr<stream> stream_;
    bool failed_ = false;
};

} // namespace ft_impl
