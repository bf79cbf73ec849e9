// Output byte streams of the codec: big-endian integers, bytes and the
// compact number form. Each primitive asks check() once for room, stores its
// bytes at the write position and adds their count to written().
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/io/netbuf.h"

namespace vask {

class stream_out {
  public:
    virtual ~stream_out() = default;

    // Makes at least n bytes writable at the write position; returns how many are.
    virtual std::size_t check(std::size_t n) = 0;
    // Ends the current reservation: the destination holds exactly the bytes written.
    virtual void flush() = 0;

    void write_u8(uint8_t v);
    void write_u16(uint16_t v);
    void write_u32(uint32_t v);
    void write_bytes(const void* data, std::size_t n);
    // n zero bytes.
    void pad(std::size_t n);
    // Every piece of the netbuf, in order; the netbuf is left unchanged.
    void write_netbuf(const netbuf& source);

    // With the compact flag the shortest compact form, else a plain u32.
    void write_compact_u32(uint32_t v);
    // The value modulo 65,536; compact or a plain u16.
    void write_compact_u16(uint32_t v);
    // Compact: 2v for v >= 0, 1 - 2v below, modulo 65,536; plain: the low 16 bits.
    void write_compact_s16(int32_t v);

    uint64_t written() const { return written_; }
    void reset_written() { written_ = 0; }
    bool compact() const { return compact_; }
    void set_compact(bool on) { compact_ = on; }

  protected:
    uint8_t* pos_ = nullptr;
    uint64_t written_ = 0;
    bool compact_ = false;
};

// The compact form of v: its length (1, 2, 3 or 5) and bytes.
std::size_t encode_compact_u32(uint32_t v, uint8_t (&out)[5]);

// Writes into a fixed block of memory; a write beyond its end throws
// tarq::exception "stream_out_mem: no room".
class stream_out_mem : public stream_out {
  public:
    stream_out_mem() = default;
    stream_out_mem(void* block, std::size_t n);

    std::size_t check(std::size_t n) override;
    void flush() override;

    // Bytes written since the block was set.
    std::size_t used() const { return static_cast<std::size_t>(pos_ - start_); }

  protected:
    // Moves what was written since the last check out of the room.
    void account();

    uint64_t room_ = 0;       // free bytes at mark_, as of the last check
    uint8_t* mark_ = nullptr; // the write position at the last check
    uint8_t* start_ = nullptr;
};

// Writes into a netbuf of its own, reserving 128 KiB units at its end.
class stream_out_nb : public stream_out_mem {
  public:
    static constexpr std::size_t reserve_unit = 131072;

    stream_out_nb() = default;
    ~stream_out_nb() override = default;

    std::size_t check(std::size_t n) override;
    void flush() override;

    netbuf& buffer() { return buffer_; }
    // Flushes and hands over the bytes written; the stream starts a new buffer.
    netbuf take_buffer();

  private:
    netbuf buffer_;
};

} // namespace vask
