// vask::zrle_palette: the colours of one ZRLE tile, up to 127, found by a
// small open-addressing hash. Reset for every tile; only the slots in use
// are cleared.
#pragma once

#include <cstdint>
#include <cstring>

namespace vask {

template <class Pixel> class zrle_palette {
  public:
    static constexpr uint32_t max_size = 127;
    static constexpr uint8_t empty = 255;
    // Collisions probe the next slot without wrapping; the extra slots past
    // the hash range take the overflow of at most max_size colours.
    static constexpr uint32_t slot_count = 4096 + max_size;

    zrle_palette() { std::memset(index_, empty, sizeof index_); }

    void reset() {
        for (uint32_t i = 0; i < stored(); ++i)
            index_[used_[i]] = empty;
        size_ = 0;
    }

    // The colour's index; a new colour is added while fewer than max_size
    // are held. Past that size only counts (it stops at max_size + 1) and
    // the result is `empty`.
    uint8_t insert(Pixel v) {
        if (size_ > max_size) return empty;
        uint32_t h = hash(v);
        while (index_[h] != empty) {
            if (key_[h] == v) return index_[h];
            ++h;
        }
        if (size_ == max_size) {
            ++size_;
            return empty;
        }
        index_[h] = static_cast<uint8_t>(size_);
        key_[h] = v;
        used_[size_] = static_cast<uint16_t>(h);
        colours_[size_] = v;
        return static_cast<uint8_t>(size_++);
    }

    // The index of a held colour, or -1.
    int lookup(Pixel v) const {
        for (uint32_t h = hash(v); index_[h] != empty; ++h)
            if (key_[h] == v) return index_[h];
        return -1;
    }

    // Above max_size when the tile has more colours than a palette holds.
    uint32_t size() const { return size_; }
    const Pixel* colours() const { return colours_; }

  private:
    static uint32_t hash(Pixel v) {
        if constexpr (sizeof(Pixel) == 1)
            return v;
        else if constexpr (sizeof(Pixel) == 2)
            return ((v >> 9) ^ (v & 0xFFF)) & 0xFFF;
        else
            return ((v >> 17) ^ v) & 0xFFF;
    }
    uint32_t stored() const { return size_ < max_size ? size_ : max_size; }

    Pixel colours_[max_size];
    uint16_t used_[max_size];
    uint8_t index_[slot_count];
    Pixel key_[slot_count];
    uint32_t size_ = 0;
};

} // namespace vask
