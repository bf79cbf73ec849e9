// The receiver's inflater: the compressed payloads of one transfer are
// consecutive pieces of one zlib stream, each ending with a sync flush. A
// piece inflates to exactly the length its packet declares; output beyond it
// is never produced, so a small payload cannot demand unbounded memory.
#pragma once

#include <cstdint>
#include <memory>

class netbuf;
struct z_stream_s;

namespace ft_impl {

class packet_inflater {
  public:
    packet_inflater(); // zlib framing; throws "packet_inflater"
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
    struct stream_deleter {
        void operator()(z_stream_s* stream) const;
    };
    std::unique_ptr<z_stream_s, stream_deleter> stream_;
    bool failed_ = false;
};

} // namespace ft_impl
