// zlib stream filters that compress or decompress block by block straight
// into space reserved at the end of a netbuf. One thread at a time uses a
// stream; after a failure it must not be used further.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class netbuf;
struct z_stream_s;

namespace tarq {

class zlib_compress {
  public:
    // Default level and strategy; gzip framing when gzip, else zlib framing.
    explicit zlib_compress(bool gzip); // throws "zlib_compress"
    ~zlib_compress();
    zlib_compress(const zlib_compress&) = delete;
    zlib_compress& operator=(const zlib_compress&) = delete;

    // Appends whatever output deflate produces for the block.
    void push(netbuf& output, const void* data, std::size_t count); // throws "push"
    // push() of every chunk of input, in order.
    void push_netbuf(netbuf& output, const netbuf& input);
    // Z_SYNC_FLUSH: all output so far becomes decodable by the peer without
    // ending the stream. Throws "sync".
    void sync(netbuf& output);
    // Ends the stream, trailer included.
    void finish(netbuf& output); // throws "finish"

  private:
    struct stream_deleter {
        void operator()(z_stream_s* stream) const;
    };
    std::unique_ptr<z_stream_s, stream_deleter> stream_;
};

class zlib_decompress {
  public:
    // max_output: the most bytes the whole stream may inflate to; data that
    // would inflate to more fails, so a small peer-supplied input cannot
    // demand unbounded memory.
    zlib_decompress(bool gzip, uint64_t max_output); // throws "zlib_decompress"
    ~zlib_decompress();
    zlib_decompress(const zlib_decompress&) = delete;
    zlib_decompress& operator=(const zlib_decompress&) = delete;

    // Inflates a block into output. False, with nothing done, once the
    // stream has ended; input after the end is ignored. Throws "push" on bad
    // data or beyond max_output (output then holds at most max_output bytes).
    bool push(netbuf& output, const void* data, std::size_t count);
    // push() of every chunk of input, in order; false, doing nothing, once ended.
    bool push_netbuf(netbuf& output, const netbuf& input);
    bool finished() const { return finished_; }

  private:
    struct stream_deleter {
        void operator()(z_stream_s* stream) const;
    };
    std::unique_ptr<z_stream_s, stream_deleter> stream_;
    uint64_t max_output_;
    uint64_t produced_ = 0;
    bool finished_ = false;
};

} // namespace tarq
