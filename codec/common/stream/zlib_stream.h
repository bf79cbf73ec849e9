// Reference-counted zlib filters, one of each per connection: all ZRLE data
// of a connection is one deflate stream, sync-flushed after each rectangle.
// Confined to the executor of their encoder or decoder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/base/refcount.h"
#include "foundation/io/netbuf.h"
#include "foundation/task/executor.h"

namespace vask {

class mem_buf;

class stream_ifc {
  public:
    // Feeds input and collects whatever output it gives.
    virtual void push(const void* bytes, std::size_t n) = 0;
    // Forces out everything fed so far (sync flush).
    virtual void flush() = 0;
    // Moves the collected output to the end of `out`.
    virtual void take_output(netbuf& out) = 0;
    // Finishes the stream and starts a new one, dropping the final bytes.
    virtual void end() = 0;

  protected:
    ~stream_ifc() = default;
};

// Failures are tarq::exception "zlib_stream: deflateInit failed", "zlib_stream:
// deflate failed" or "zlib_stream: deflateReset failed"; the filter keeps its state.
class stream_compress : public tarq::refc_obj_class, public stream_ifc {
  public:
    // Deflate starts at the first push, at the default level.
    static tarq::refc_obj<stream_compress> create();
    // A compressor in the same state; collected output is not copied.
    virtual tarq::refc_obj<stream_compress> clone() = 0;

    // Every piece of `data` pushed, then a flush. With nothing else pending
    // and at least tarq::deflate_chunks_threshold bytes, `data` is deflated in
    // chunks on `pool` (a null pool: as push and flush) and the output differs
    // from a single deflater's by a few bytes per chunk, yet it inflates to
    // the same bytes and the stream goes on as one.
    virtual void push_flushed(const netbuf& data, const tarq::executor_pair& pool) = 0;
    // Adler-32 of all input since the stream began: its trailer's value.
    virtual uint32_t adler() const = 0;
};

// The inflating end of the stream. Failures: ":Error in 'stream_'" for data
// that does not inflate (or ends the stream), "inflated block too long"; the
// stream cannot go on after either.
class stream_decompress : public tarq::refc_obj_class {
  public:
    static tarq::refc_obj<stream_decompress> create();

    // Inflates the next n bytes of the stream, a block that ends in a sync
    // flush, to the front of out (grown as needed, never shrunk) and returns
    // how many bytes it made, at most max_out.
    virtual std::size_t inflate_block(const uint8_t* in, std::size_t n, std::size_t max_out,
                                      mem_buf& out) = 0;
};

// The encoder's short-lived wrapper around the connection's compressor.
class zip_writer {
  public:
    // Creates the compressor when the holder is empty and stores it there.
    explicit zip_writer(tarq::refc_obj<stream_compress>& holder);

    // Pushes every piece of `data`, in order, and collects the output.
    void write(const netbuf& data);
    void flush();
    // write and flush in one, large data deflated in chunks on `pool`.
    void write_flushed(const netbuf& data, const tarq::executor_pair& pool);
    // The compressed bytes so far; the caller swaps them out.
    netbuf& output() { return output_; }

  private:
    tarq::refc_obj<stream_compress> compressor_;
    netbuf output_;
};

} // namespace vask
