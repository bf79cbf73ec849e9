// Input byte streams of the codec: big-endian integers, bytes and the compact
// number form. A read that lacks bytes throws vask::incomplete from check();
// the parser then stops without committing, so the unfinished message stays
// at the front of its source and is parsed again from its first byte once
// more bytes have arrived. Streams are not locked: each belongs to one
// encoder or decoder.
#pragma once

#include <cstddef>
#include <cstdint>

class netbuf;

namespace vask {

// Not an error and not a tarq::exception: the message is not complete yet.
struct incomplete {
    int32_t value = 0;
};

class stream_in {
  public:
    virtual ~stream_in() = default;

    // Makes at least n bytes readable at the read position and returns how
    // many are, or throws incomplete. `wait` is kept for the interface.
    virtual std::size_t check(std::size_t n, bool wait = true) = 0;
    // Drops the bytes read so far from the source; true while unread bytes remain.
    virtual bool commit() = 0;

    uint8_t read_u8();
    uint16_t read_u16();
    uint32_t read_u32();
    void read_bytes(void* destination, std::size_t n, bool wait = true);
    // n <= 0 does nothing.
    void skip(int64_t n, bool wait = true);

    // With the compact flag a compact number, else a plain u32 (or u16).
    uint32_t read_compact_u32();
    uint32_t read_compact_u16();
    // A compact-aware signed 16-bit field.
    int32_t read_compact_s16();

    bool compact() const { return compact_; }
    void set_compact(bool on) { compact_ = on; }
    const uint8_t* position() const { return pos_; }

  protected:
    const uint8_t* pos_ = nullptr;
    bool compact_ = false;
};

// The signed value of a compact-aware u16 field: with compact 2s / 1 - 2s
// mapped back (3 gives -1), else the low 16 bits as a signed number.
int32_t decode_compact_s16(bool compact, uint32_t u);

// Reads one block of memory.
class stream_in_mem : public stream_in {
  public:
    stream_in_mem() = default;
    stream_in_mem(const void* data, std::size_t n);

    std::size_t check(std::size_t n, bool wait = true) override;
    bool commit() override { return true; }

    // Readable bytes; 0 without a block.
    std::size_t avail() const { return length_ != 0 ? static_cast<std::size_t>(end_ - pos_) : 0; }

  protected:
    void set_block(const uint8_t* data, std::size_t n);

    int64_t length_ = 0; // bytes of the block not yet committed
    const uint8_t* end_ = nullptr;
};

// Reads the front of a netbuf (not owned) in place.
class stream_in_nb : public stream_in_mem {
  public:
    stream_in_nb() = default;
    explicit stream_in_nb(netbuf* source) { set_buffer(source); }

    // Makes the netbuf one block and reads from its start; null or empty: no block.
    void set_buffer(netbuf* source);
    // The same as set_buffer: a message may span the netbuf's pieces, so the
    // whole content is made contiguous before it is parsed.
    void attach(netbuf* source) { set_buffer(source); }

    // Consumes the bytes read since the last commit from the netbuf's front.
    bool commit() override;

    netbuf* source() const { return source_; }

  private:
    netbuf* source_ = nullptr;
};

} // namespace vask
