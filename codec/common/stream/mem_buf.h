// vask::mem_buf: a growable byte block for frames and cursor images. Growing
// replaces the block (old bytes are lost); shrinking keeps the block but
// forgets its larger length, so growing again allocates again.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vask {

class mem_buf {
  public:
    mem_buf() = default;
    virtual ~mem_buf();
    mem_buf(const mem_buf&) = delete;
    mem_buf& operator=(const mem_buf&) = delete;

    void free();
    // Throws std::bad_alloc when the new block cannot be had; the buffer is then empty.
    void resize(std::size_t n);
    void reserve(std::size_t n) {
        if (size_ < n) resize(n);
    }
    void swap(mem_buf& other) noexcept;
    void assign(const mem_buf& other);

    std::size_t size() const { return size_; }
    uint8_t* data() const { return data_; }

  private:
    std::size_t size_ = 0;
    uint8_t* data_ = nullptr;
};

} // namespace vask
