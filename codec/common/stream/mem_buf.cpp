/*
 * Manages one heap block by hand, with copying built on resize.
 */
#include "codec/common/stream/mem_buf.h"

#include <cstring>
#include <new>
#include <utility>

namespace vask {

mem_buf::~mem_buf() {
    delete[] data_;
}

void mem_buf::free() {
    delete[] data_;
    data_ = nullptr;
    size_ = 0;
}

void mem_buf::resize(std::size_t n) {
    if (size_ < n) {
        // Freeing first avoids holding both blocks at once and leaves null and 0 behind if new
        // throws.
        free();
        data_ = new uint8_t[n];
    }
    size_ = n;
}

void mem_buf::swap(mem_buf& other) noexcept {
    std::swap(size_, other.size_);
    std::swap(data_, other.data_);
}

void mem_buf::assign(const mem_buf& other) {
    if (this == &other) return;
    resize(other.size_);
    if (other.size_) std::memcpy(data_, other.data_, other.size_);
}

} // namespace vask
