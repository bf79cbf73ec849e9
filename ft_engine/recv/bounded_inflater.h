// bounded_inflater: the receiver's one inflate stream per transfer (the
// sender's payloads are consecutive pieces of a single zlib stream). Each
// packet inflates to at most its declared length, so a small payload cannot
// make the receiver allocate more than the sender's largest packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class netbuf;
struct z_stream_s;

namespace ft_impl {

// The most raw bytes a sender packs into one data packet: 2,048 chunks of 16 KiB.
inline constexpr std::size_t max_chunk_size = 16384;
inline constexpr std::size_t max_chunks_per_packet = 2048;
inline constexpr std::size_t max_packet_data = max_chunk_size * max_chunks_per_packet;

class bounded_inflater {
  public:
    bounded_inflater();
    ~bounded_inflater();
    bounded_inflater(const bounded_inflater&) = delete;
    bounded_inflater& operator=(const bounded_inflater&) = delete;

    // Appends all of input inflated to out. False, out unchanged, on bad
    // data, on output beyond limit, and once the stream has failed.
    bool inflate(const netbuf& input, std::size_t limit, netbuf& out);

  private:
    struct stream_deleter {
        void operator()(z_stream_s* stream) const;
    };
    std::unique_ptr<z_stream_s, stream_deleter> stream_;
    bool failed_ = false;
};

} // namespace ft_impl
