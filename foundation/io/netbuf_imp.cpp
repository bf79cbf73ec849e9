/*
 * Keeps a byte buffer as a ring of pieces, each a window onto a reference-counted chunk, and
 * publishes the operations on it as one function table. Copying a range or appending one buffer to
 * another shares chunks instead of bytes; bytes are copied when pieces are merged, read out, or
 * replaced because their chunk is poorly used. New room comes first from the spare end of the
 * outermost chunk, while nobody else refers to it, then from new_owned, which draws on the
 * size-class caches once init_caches has enabled them. A buffer's total mirrors the sum of its
 * piece lengths.
 */
#include "foundation/io/netbuf_imp_internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "foundation/base/checked.h"

namespace netbuf_imp {

namespace {

// More pieces than this and the buffer is merged into one chunk.
constexpr std::size_t max_pieces = 128;
// Reservations grow by this much per piece plus a quarter of the content...
constexpr int64_t growth_per_piece = 128;
// ...up to 1 MiB.
constexpr int64_t growth_cap_trigger = 0xFFFFF;
constexpr int64_t growth_cap = 0x100000;
// The same constant tells copy_range to take everything and do_linearize to merge everything: no
// total exceeds it, so the "total <= limit" test there holds.
constexpr int64_t max_total = netbuf::whole;

struct size_class {
    uint64_t size;
    uint64_t per_batch;
    uint64_t batches;
};
// Must stay in ascending size, because new_owned takes the first class that is large enough. The
// product of a row is the most data its cache ever holds: 65536 * 50 * 32 is 100 MiB for the last
// one.
constexpr size_class size_classes[] = {
    {128, 1000, 256}, {512, 500, 256}, {2048, 500, 64}, {8192, 150, 64}, {65536, 50, 32},
};
constexpr std::size_t class_count = std::size(size_classes);

// Index i here and in size_classes names the same class. The entries stay null when the first
// init_caches call passes enable as 0.
block_cache* caches[class_count] = {};
bool caches_enabled = false;
std::once_flag caches_once;

// A ring of pieces; two inline slots spare small buffers an allocation.
class piece_deque {
  public:
    piece_deque() = default;
    piece_deque(const piece_deque&) = delete;
    piece_deque& operator=(const piece_deque&) = delete;
    ~piece_deque() {
        if (items_ != inline_) delete[] items_;
    }

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // cap_ is a power of two, so the mask wraps the index: with cap_ 4 and head_ 3, element 2 is
    // slot 5 & 3 = 1.
    piece& operator[](std::size_t i) { return items_[(head_ + i) & (cap_ - 1)]; }
    const piece& operator[](std::size_t i) const { return items_[(head_ + i) & (cap_ - 1)]; }
    piece& front() { return (*this)[0]; }
    piece& back() { return (*this)[count_ - 1]; }

    void push_back(const piece& p) {
        grow_if_full();
        items_[(head_ + count_) & (cap_ - 1)] = p;
        ++count_;
    }
    void push_front(const piece& p) {
        grow_if_full();
        // Adding cap_ - 1 steps back by one without going below zero: head_ 0 with cap_ 4 becomes
        // 3.
        head_ = (head_ + cap_ - 1) & (cap_ - 1);
        items_[head_] = p;
        ++count_;
    }
    // The ring does not own references: whoever pops or clears must release the chunk first or
    // have handed its reference on. The ring must not be empty, as count_ is unsigned.
    void pop_back() { --count_; }
    void pop_front() {
        head_ = (head_ + 1) & (cap_ - 1);
        --count_;
    }
    void clear() {
        head_ = 0;
        count_ = 0;
    }
    void swap(piece_deque& other) {
        // Only heap arrays can change hands by pointer; an inline array lives inside its own
        // object, so if either side uses one the pieces are copied across through tmp.
        if (items_ != inline_ && other.items_ != other.inline_) {
            std::swap(items_, other.items_);
            std::swap(cap_, other.cap_);
            std::swap(head_, other.head_);
            std::swap(count_, other.count_);
            return;
        }
        piece_deque tmp;
        tmp.take_all(*this);
        take_all(other);
        other.take_all(tmp);
    }

  private:
    // Moves every piece of `from` into this (empty) ring; `from` is left empty.
    void take_all(piece_deque& from) {
        clear();
        for (std::size_t i = 0; i < from.count_; ++i)
            push_back(from[i]);
        from.clear();
    }
    void grow_if_full() {
        if (count_ < cap_) return;
        const std::size_t cap = cap_ * 2;
        auto* items = new piece[cap];
        // Copies in logical order, which unwraps the ring and lets head_ restart at 0. The
        // allocation comes first, so a throw leaves the ring as it was.
        for (std::size_t i = 0; i < count_; ++i)
            items[i] = (*this)[i];
        if (items_ != inline_) delete[] items_;
        items_ = items;
        cap_ = cap;
        head_ = 0;
    }

    piece inline_[2];
    piece* items_ = inline_;
    std::size_t cap_ = 2; // a power of two
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

// Each piece holds one reference to its chunk, and no piece has length zero: wrap divides by a
// piece's length, and iter_get returns 0 only at the end.
struct buffer {
    piece_deque pieces;
    int32_t total = 0;
};

// Holds a plain pointer and a position, no reference, so the buffer must outlive the iterator.
// Adding, removing or merging pieces changes what the index points at.
struct iter {
    buffer* b;
    std::size_t index;
};

buffer& buf(netbuf_handle h) {
    return *reinterpret_cast<buffer*>(h);
}
netbuf_handle handle_of(buffer* b) {
    return reinterpret_cast<netbuf_handle>(b);
}
iter& it_of(netbuf_iter_handle h) {
    return *reinterpret_cast<iter*>(h);
}

uint8_t* piece_data(const piece& p) {
    return p.c->data() + p.offset;
}

// The total after adding n bytes; a buffer stays below 2 GiB.
int32_t grown_total(const buffer& b, int64_t n) {
    // Callers ask for the new total before they add any piece, so a refusal by bad_alloc leaves
    // the buffer's content as it was.
    uint64_t out = 0;
    if (n < 0 || !tarq::checked::add(static_cast<uint64_t>(b.total), static_cast<uint64_t>(n),
                                     static_cast<uint64_t>(max_total), out))
        throw std::bad_alloc();
    return static_cast<int32_t>(out);
}

// A new owned chunk of at least n bytes. A size class is used only when its
// size is below `limit` (0: no limit).
nchunk* new_owned(int64_t n, int64_t limit) {
    if (caches_enabled) {
        for (std::size_t i = 0; i < class_count; ++i) {
            const auto size = static_cast<int64_t>(size_classes[i].size);
            // The chunk gets the whole class size, not n: a request for 600 bytes passes over 128
            // and 512 and yields 2048, leaving spare room for later appends.
            if (size < n) continue;
            if (limit != 0 && size >= limit) break;
            if (cache_mem* m = caches[i]->take()) {
                try {
                    return new nchunk(caches[i], m, m->data(), static_cast<int32_t>(size));
                } catch (...) {
                    // The block was taken but the chunk object could not be made, so the block
                    // goes back or the cache would lose it.
                    caches[i]->give_back(m);
                    throw;
                }
            }
            n = size; // the cache is spent: a block of the class size on its own
            break;
        }
    }
    // Reached when the caches are off, when n is above the largest class, when the limit rules the
    // class out, or when its cache is spent. The null cache in the chunk tells ~nchunk to free the
    // block with operator delete.
    void* block = ::operator new(static_cast<std::size_t>(n));
    try {
        return new nchunk(nullptr, block, static_cast<uint8_t*>(block), static_cast<int32_t>(n));
    } catch (...) {
        ::operator delete(block);
        throw;
    }
}

void release_all(buffer& b) {
    // Clearing the ring only resets its counters, so the references have to be dropped first.
    for (std::size_t i = 0; i < b.pieces.size(); ++i)
        b.pieces[i].c->release();
    b.pieces.clear();
    b.total = 0;
}

// Copies pieces [0, count) into one new chunk of `length` bytes that replaces them.
void merge_front(buffer& b, std::size_t count, uint32_t length) {
    // The length must be the sum of the first count pieces. Allocating first means a failure
    // changes nothing, and all bytes are copied before any release, since a release may free the
    // source. The final push_front cannot grow the ring because count slots have just been
    // vacated.
    nchunk* c = new_owned(length, 0);
    uint8_t* out = c->data();
    for (std::size_t i = 0; i < count; ++i) {
        const piece& p = b.pieces[i];
        std::memcpy(out, piece_data(p), p.length);
        out += p.length;
    }
    for (std::size_t i = 0; i < count; ++i) {
        b.pieces.front().c->release();
        b.pieces.pop_front();
    }
    b.pieces.push_front(piece{c, 0, length});
}

// Yields the front piece as one contiguous run, which can be shorter or longer than the limit. A
// total within the limit is merged completely; otherwise only a leading run of small pieces is.
// With limit 100 and pieces of 30, 40, 45 and 60 bytes, the sum goes 30, 70, 115 and stops, so the
// first three become one piece of 115. With 30, 60 and 50 nothing is merged, as 60 is above half
// the limit.
void do_linearize(buffer& b, uint8_t** out, uint32_t* out_length, int32_t limit) {
    *out = nullptr;
    *out_length = 0;
    if (b.total == 0) return;
    if (b.total <= limit) {
        if (b.pieces.size() > 1) merge_front(b, b.pieces.size(), static_cast<uint32_t>(b.total));
    } else if (b.pieces.size() > 1) {
        // A negative limit gives half 0, and as no piece is empty the merge is skipped before
        // limit is cast to unsigned.
        const uint32_t half = static_cast<uint32_t>(std::max(limit, 0)) / 2;
        if (b.pieces[0].length <= half) {
            uint64_t sum = b.pieces[0].length;
            std::size_t count = 1;
            while (count < b.pieces.size() && sum < static_cast<uint64_t>(limit) &&
                   b.pieces[count].length <= half)
                sum += b.pieces[count++].length;
            if (count > 1) merge_front(b, count, static_cast<uint32_t>(sum));
        }
    }
    *out = piece_data(b.pieces.front());
    *out_length = b.pieces.front().length;
}

void merge_rule(buffer& b) {
    // At 129 pieces everything is copied into one chunk and the old chunks are released, so a
    // pointer obtained earlier into the buffer may no longer be valid.
    if (b.pieces.size() <= max_pieces) return;
    uint8_t* out;
    uint32_t length;
    do_linearize(b, &out, &length, netbuf::whole);
}

void add_piece(buffer& b, const piece& p, int32_t at_end) {
    if (at_end)
        b.pieces.push_back(p);
    else
        b.pieces.push_front(p);
}

// ---- table entries ------------------------------------------------------------

void init_caches(uint8_t, uint8_t enable) {
    // The first call that completes decides: a later call with another enable value has no effect.
    // caches_enabled is set last, so new_owned does not look at the array before it is filled.
    std::call_once(caches_once, [enable] {
        if (!enable) return;
        for (std::size_t i = 0; i < class_count; ++i)
            caches[i] = new block_cache(size_classes[i].size, size_classes[i].per_batch,
                                        size_classes[i].batches);
        caches_enabled = true;
    });
}

void init() {
    init_caches(0, 1);
}
void init_default(uint8_t ignored) {
    init_caches(ignored, 1);
}
intptr_t reserved() {
    return 0;
}

netbuf_handle create() {
    return handle_of(new buffer);
}

void destroy(netbuf_handle h) {
    // The ring's destructor frees only its array of pieces, so the chunk references must be
    // dropped here.
    release_all(buf(h));
    delete &buf(h);
}

int32_t size(netbuf_handle h) {
    return buf(h).total;
}

// Shares chunks and copies no bytes unless the result needs merging. A range past the end is
// clipped, and an empty one still yields a valid handle, to an empty buffer.
netbuf_handle copy_range(netbuf_handle h, uint32_t offset, int32_t length) {
    const buffer& src = buf(h);
    auto r = std::make_unique<buffer>();
    if (length < 1 || src.total == 0) return handle_of(r.release());
    if (offset == 0 && length == netbuf::whole) {
        for (std::size_t i = 0; i < src.pieces.size(); ++i) {
            src.pieces[i].c->add_ref();
            r->pieces.push_back(src.pieces[i]);
        }
        r->total = src.total;
    } else {
        uint64_t skip = offset;
        uint64_t want = static_cast<uint64_t>(length);
        for (std::size_t i = 0; i < src.pieces.size() && want > 0; ++i) {
            piece p = src.pieces[i];
            // Pieces wholly before the range only use up skip. For pieces of 10 and 20 bytes,
            // offset 15 and length 10, the first leaves skip at 5, and the second becomes a window
            // 5 bytes further in, cut from 15 to 10.
            if (skip >= p.length) {
                skip -= p.length;
                continue;
            }
            p.offset += static_cast<uint32_t>(skip);
            p.length -= static_cast<uint32_t>(skip);
            skip = 0;
            if (p.length > want) p.length = static_cast<uint32_t>(want);
            want -= p.length;
            // The extra reference also makes an owned chunk report itself as not writable, so
            // neither buffer will extend its piece in place over bytes the other can see.
            p.c->add_ref();
            r->pieces.push_back(p);
            r->total += static_cast<int32_t>(p.length);
        }
    }
    merge_rule(*r);
    return handle_of(r.release());
}

void append_shared(netbuf_handle h, netbuf_handle o, int32_t at_end) {
    if (h == o) std::abort(); // a buffer appended to itself: a caller's fault
    buffer& b = buf(h);
    const buffer& other = buf(o);
    b.total = grown_total(b, other.total);
    const std::size_t n = other.pieces.size();
    for (std::size_t k = 0; k < n; ++k) {
        // Prepending walks the source backwards to keep its order: for A, B it pushes B to the
        // front, then A.
        const piece& p = other.pieces[at_end ? k : n - 1 - k];
        p.c->add_ref();
        add_piece(b, p, at_end);
    }
    merge_rule(b);
}

void move(netbuf_handle h, netbuf_handle o, int32_t at_end) {
    if (h == o) std::abort();
    buffer& b = buf(h);
    buffer& other = buf(o);
    if (other.total == 0) {
        merge_rule(b);
        return;
    }
    // An empty target trades rings with the source, which thereby ends up empty.
    if (b.total == 0) {
        b.pieces.swap(other.pieces);
        std::swap(b.total, other.total);
    } else {
        b.total = grown_total(b, other.total);
        const std::size_t n = other.pieces.size();
        for (std::size_t k = 0; k < n; ++k)
            add_piece(b, other.pieces[at_end ? k : n - 1 - k], at_end);
        // Cleared without a release: the references now belong to b.
        other.pieces.clear();
        other.total = 0;
    }
    merge_rule(b);
}

void free_block(void* block) {
    ::operator delete(block);
}

void* alloc_block(int32_t n) {
    return n < 1 ? nullptr : ::operator new(static_cast<std::size_t>(n));
}

// Takes the block over and frees it at once when n is below 1. The block must come from
// alloc_block or another plain operator new, because ~nchunk hands it to operator delete.
void adopt(netbuf_handle h, void* block, int32_t n, int32_t at_end) {
    if (n < 1) {
        if (block) free_block(block);
        return;
    }
    buffer& b = buf(h);
    const int32_t total = grown_total(b, n);
    auto* c = new nchunk(nullptr, block, static_cast<uint8_t*>(block), n);
    add_piece(b, piece{c, 0, static_cast<uint32_t>(n)}, at_end);
    b.total = total;
    merge_rule(b);
}

// Returns n contiguous bytes that already count towards the total, so the caller must fill them
// all or erase the rest.
uint8_t* reserve(netbuf_handle h, int32_t n, int32_t at_end) {
    if (n < 1) return nullptr;
    buffer& b = buf(h);
    // Merging comes first here, unlike in the other adding functions: done afterwards it could
    // release the chunk the returned pointer leads into. The buffer may therefore be left with 129
    // pieces.
    merge_rule(b);
    const int32_t total = grown_total(b, n);
    const auto un = static_cast<uint32_t>(n);
    if (!b.pieces.empty()) {
        piece& p = at_end ? b.pieces.back() : b.pieces.front();
        // With a second reference to the chunk, the bytes beside this piece may belong to another
        // piece, so they must not be handed out.
        if (p.c->writable()) {
            const auto room_end = static_cast<uint32_t>(p.c->size()) - p.offset - p.length;
            if (at_end && room_end >= un) {
                uint8_t* at = piece_data(p) + p.length;
                p.length += un;
                b.total = total;
                return at;
            }
            if (!at_end && p.offset >= un) {
                p.offset -= un;
                p.length += un;
                b.total = total;
                return piece_data(p);
            }
        }
    }
    // With two pieces and a new total of 4000 this asks for 3 * 128 + 1000 = 1384 bytes, which the
    // 2048 class serves, so small appends that follow need no new chunk.
    int64_t g = static_cast<int64_t>(b.pieces.size() + 1) * growth_per_piece + total / 4;
    if (g > growth_cap_trigger) g = growth_cap;
    nchunk* c = new_owned(std::max<int64_t>(n, g), 0);
    // A front piece sits at the very end of its chunk so that all spare room lies before it: 100
    // bytes in a 2048 chunk start at 1948, and later prepends grow downwards.
    const uint32_t offset = at_end ? 0 : static_cast<uint32_t>(c->size()) - un;
    add_piece(b, piece{c, offset, un}, at_end);
    b.total = total;
    return c->data() + offset;
}

// May grant less than n, so a caller needing more has to call again. With 300 spare bytes, a
// request for 100 gets 100 if exact and 300 if not; a request for 1000 gets 300 either way. Only
// without usable spare room is a new chunk made, and then the grant is n.
void writable_ex(netbuf_handle h, int32_t n, int32_t at_end, uint8_t** out, uint32_t* out_length,
                 uint8_t exact) {
    *out = nullptr;
    *out_length = 0;
    if (n < 1) return;
    buffer& b = buf(h);
    merge_rule(b);
    const auto un = static_cast<uint32_t>(n);
    if (!b.pieces.empty()) {
        piece& p = at_end ? b.pieces.back() : b.pieces.front();
        const uint32_t spare =
            at_end ? static_cast<uint32_t>(p.c->size()) - p.offset - p.length : p.offset;
        if (spare > 0 && p.c->writable()) {
            const uint32_t grant = exact ? std::min(un, spare) : spare;
            b.total = grown_total(b, grant);
            if (at_end) {
                *out = piece_data(p) + p.length;
            } else {
                p.offset -= grant;
                *out = piece_data(p);
            }
            p.length += grant;
            *out_length = grant;
            return;
        }
    }
    const int32_t total = grown_total(b, n);
    nchunk* c = new_owned(n, 0);
    const uint32_t offset = at_end ? 0 : static_cast<uint32_t>(c->size()) - un;
    add_piece(b, piece{c, offset, un}, at_end);
    b.total = total;
    *out = c->data() + offset;
    *out_length = un;
}

// The grant can exceed n and counts towards the total at once, so a caller that fills less must
// erase the remainder.
void writable(netbuf_handle h, int32_t n, int32_t at_end, uint8_t** out, uint32_t* out_length) {
    writable_ex(h, n, at_end, out, out_length, 0);
}

void linearize(netbuf_handle h, uint8_t** out, uint32_t* out_length, int32_t limit) {
    do_linearize(buf(h), out, out_length, limit);
}

void erase(netbuf_handle h, int32_t n, int32_t from_end) {
    if (n < 1) return;
    buffer& b = buf(h);
    // Taking the whole-buffer case out here guarantees that the loop below finds enough pieces.
    if (n >= b.total) {
        release_all(b);
        return;
    }
    b.total -= n;
    auto left = static_cast<uint32_t>(n);
    while (left > 0) {
        piece& p = from_end ? b.pieces.back() : b.pieces.front();
        if (p.length <= left) {
            left -= p.length;
            p.c->release();
            if (from_end)
                b.pieces.pop_back();
            else
                b.pieces.pop_front();
            continue;
        }
        // Erasing at the front moves the window forward; at the end shortening it is enough. The
        // bytes given up become spare room that reserve can use again if the chunk is writable.
        if (!from_end) p.offset += left;
        p.length -= left;
        left = 0;
    }
}

void copy_out(netbuf_handle h, void* destination, int32_t n, int32_t consume, int32_t from_end) {
    buffer& b = buf(h);
    if (n < 1 || b.total == 0) return;
    // A request beyond the content is clipped and nothing reports it, so the caller has to know
    // the size.
    const auto m = static_cast<uint32_t>(std::min(n, b.total));
    auto* dest = static_cast<uint8_t*>(destination);
    uint32_t left = m;
    const std::size_t count = b.pieces.size();
    for (std::size_t k = 0; k < count && left > 0; ++k) {
        const piece& p = b.pieces[from_end ? count - 1 - k : k];
        const uint32_t take = std::min(p.length, left);
        // Bytes keep their order in both directions; from the end, the destination is filled back
        // to front. For pieces of 4 and 3 bytes and n 5, the last piece lands at dest + 2 and the
        // final 2 bytes of the first at dest.
        if (from_end)
            std::memcpy(dest + (left - take), piece_data(p) + (p.length - take), take);
        else
            std::memcpy(dest + (m - left), piece_data(p), take);
        left -= take;
    }
    if (consume) erase(h, static_cast<int32_t>(m), from_end);
}

void wrap(netbuf_handle h, void* address, int32_t n, int32_t at_end, uint8_t writable_flag,
          netbuf_release_fn release, void* context, uint8_t merge) {
    if (n < 1) {
        if (release) release(context);
        return;
    }
    buffer& b = buf(h);
    cchunk* c = nullptr;
    int32_t total = 0;
    try {
        total = grown_total(b, n);
        c = new cchunk(static_cast<uint8_t*>(address), n, writable_flag != 0, release, context);
    } catch (...) {
        // No chunk exists yet whose destructor could do this. Once c exists the callback belongs
        // to it, which is why the later handler calls c->release() and not the callback, which
        // would then run twice.
        if (release) release(context); // the buffer took the memory over and cannot keep it
        throw;
    }
    try {
        if (!b.pieces.empty()) {
            // An under-used neighbour would stay pinned by this buffer: keep a copy instead.
            piece& p = at_end ? b.pieces.back() : b.pieces.front();
            // True when at most half the chunk is in use: 1000 bytes of 4096 give 4 and are
            // copied, 3000 give 1 and stay.
            if (static_cast<uint32_t>(p.c->size()) / p.length >= 2) {
                // The limit keeps the copy from meeting the same test: for 1000 bytes the 2048
                // class is refused and a block of exactly 1000 is made.
                nchunk* copy = new_owned(p.length, 2 * static_cast<int64_t>(p.length));
                std::memcpy(copy->data(), piece_data(p), p.length);
                p.c->release();
                p = piece{copy, 0, p.length};
            }
        }
        add_piece(b, piece{c, 0, static_cast<uint32_t>(n)}, at_end);
    } catch (...) {
        c->release();
        throw;
    }
    b.total = total;
    // With merge 0 the memory stays wrapped uncopied even above the piece limit, until a later
    // call applies the merge rule.
    if (merge) merge_rule(b);
}

void wrap_merge(netbuf_handle h, void* address, int32_t n, int32_t at_end, uint8_t writable_flag,
                netbuf_release_fn release, void* context) {
    wrap(h, address, n, at_end, writable_flag, release, context, 1);
}

int32_t find_byte(netbuf_handle h, int32_t byte, int32_t limit) {
    const buffer& b = buf(h);
    if (b.total == 0 || limit < 1) return -1;
    uint32_t pos = 0;
    auto left = static_cast<uint32_t>(limit);
    for (std::size_t i = 0; i < b.pieces.size() && left > 0; ++i) {
        const piece& p = b.pieces[i];
        const uint32_t look = std::min(p.length, left);
        // Only the low 8 bits of byte are searched for. The result is counted from the start of
        // the buffer, with pos covering the pieces already passed.
        if (const void* hit = std::memchr(piece_data(p), static_cast<uint8_t>(byte), look))
            return static_cast<int32_t>(pos + (static_cast<const uint8_t*>(hit) - piece_data(p)));
        pos += look;
        left -= look;
    }
    return -1;
}

int sign_of(int r) {
    // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1.
    return (r > 0) - (r < 0);
}

int32_t compare(netbuf_handle h, const void* bytes, int32_t n) {
    const buffer& b = buf(h);
    const auto want = static_cast<uint32_t>(std::max(n, 0));
    const auto* in = static_cast<const uint8_t*>(bytes);
    uint32_t pos = 0;
    for (std::size_t i = 0; i < b.pieces.size() && pos < want; ++i) {
        const piece& p = b.pieces[i];
        const uint32_t k = std::min(p.length, want - pos);
        if (int r = std::memcmp(piece_data(p), in + pos, k)) return sign_of(r);
        pos += k;
    }
    // Reached when the common part is equal; the shorter side then sorts first, so "ab" against
    // "abc" gives -1. A negative n counts as an empty input.
    const auto total = static_cast<uint32_t>(b.total);
    if (total > want) return 1;
    if (want > total) return -1;
    return 0;
}

int32_t has_affix(netbuf_handle h, int32_t at_end, const void* bytes, int32_t n) {
    const buffer& b = buf(h);
    if (b.total < n) return 0;
    if (n < 1) return 1;
    const auto* in = static_cast<const uint8_t*>(bytes);
    auto left = static_cast<uint32_t>(n);
    const std::size_t count = b.pieces.size();
    for (std::size_t k = 0; k < count && left > 0; ++k) {
        const piece& p = b.pieces[at_end ? count - 1 - k : k];
        // A suffix is matched from its last bytes backwards: left - take is where this piece's
        // share starts in the input.
        const uint32_t take = std::min(p.length, left);
        const int r =
            at_end ? std::memcmp(piece_data(p) + (p.length - take), in + (left - take), take)
                   : std::memcmp(piece_data(p), in + (static_cast<uint32_t>(n) - left), take);
        if (r != 0) return 0;
        left -= take;
    }
    return 1;
}

netbuf_iter_handle iter_create(netbuf_handle h) {
    return reinterpret_cast<netbuf_iter_handle>(new iter{&buf(h), 0});
}
netbuf_iter_handle iter_clone(netbuf_iter_handle it) {
    return reinterpret_cast<netbuf_iter_handle>(new iter(it_of(it)));
}
void iter_free(netbuf_iter_handle it) {
    delete &it_of(it);
}
int32_t iter_valid(netbuf_iter_handle it) {
    return it_of(it).index < it_of(it).b->pieces.size();
}
uint32_t iter_get(netbuf_iter_handle h, uint8_t** out, uint32_t* out_length) {
    const iter& it = it_of(h);
    if (it.index >= it.b->pieces.size()) {
        *out = nullptr;
        *out_length = 0;
        return 0;
    }
    const piece& p = it.b->pieces[it.index];
    *out = piece_data(p);
    *out_length = p.length;
    return p.length;
}
void iter_next(netbuf_iter_handle it) {
    // Stays put at the end, so further calls are harmless and iter_get keeps returning 0.
    if (iter_valid(it)) ++it_of(it).index;
}

// The entries are positional: their order must match the members of netbuf_fn_table, and the two
// reserved slots keep the later ones in place.
constexpr netbuf_fn_table table = {
    init,        destroy,     create,      copy_range, size,     append_shared, adopt,
    reserve,     writable,    linearize,   erase,      copy_out, reserved,      free_block,
    iter_free,   iter_create, iter_clone,  iter_valid, iter_get, iter_next,     alloc_block,
    reserved,    wrap_merge,  find_byte,   compare,    wrap,     move,          init_default,
    init_caches, has_affix,   writable_ex,
};

} // namespace

nchunk::~nchunk() {
    // A cached block goes back to the cache it came from for reuse; any other block is freed.
    if (cache_)
        cache_->give_back(static_cast<cache_mem*>(block_));
    else
        ::operator delete(block_);
}

const netbuf_fn_table& builtin_table() {
    return table;
}

bool install_builtin() {
    // If the built-in table did not take effect, this call leaves the caches alone, so no cache
    // objects are made here for a table not in use.
    if (!netbuf_fn_table::install(table)) return false;
    init_caches(0, 1);
    return true;
}

std::size_t piece_count(netbuf_handle h) {
    return buf(h).pieces.size();
}

piece piece_at(netbuf_handle h, std::size_t index) {
    // The index must be below piece_count, as the ring would wrap a larger one. The returned piece
    // carries no reference of its own.
    return buf(h).pieces[index];
}

block_cache* cache_for_class(std::size_t index) {
    return index < class_count ? caches[index] : nullptr;
}

} // namespace netbuf_imp
