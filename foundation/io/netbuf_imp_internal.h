// The built-in netbuf implementation installed when the host hands in no table:
// buffers as double-ended queues of pieces of reference-counted chunks, with
// blocks from five size-class caches. Internal to the foundation and its tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "foundation/base/mutex.h"
#include "foundation/io/netbuf.h"

namespace netbuf_imp {

// A cached block: the link word, then the data area.
struct cache_mem {
    cache_mem* next;
    uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
};

} // namespace netbuf_imp

namespace tarq {

// A free list of equal-sized blocks, filled one batch (a single allocation) at a
// time. Blocks go back at the tail and come out at the head, first in first out;
// batches are never returned to the system.
template <class Item> class simple_item_cache {
  public:
    simple_item_cache(uint64_t data_size, uint64_t per_batch, uint64_t batches)
        : stride_(sizeof(Item) + data_size), per_batch_(per_batch), batches_left_(batches) {}
    virtual ~simple_item_cache() = default;
    simple_item_cache(const simple_item_cache&) = delete;
    simple_item_cache& operator=(const simple_item_cache&) = delete;

    // A block, or null when the free list is empty and no batch is allowed any more.
    Item* take() {
        lock_guard g(mutex_);
        if (!head_) {
            if (batches_left_ == 0) return nullptr;
            auto* batch = static_cast<uint8_t*>(::operator new(stride_* per_batch_));
            --batches_left_;
            for (uint64_t i = 0; i < per_batch_; ++i)
                link(reinterpret_cast<Item*>(batch + i * stride_));
            created_ += per_batch_;
        }
        Item* item = head_;
        head_ = item->next;
        if (!head_) tail_ = nullptr;
        --free_;
        return item;
    }

    void give_back(Item* item) {
        lock_guard g(mutex_);
        link(item);
    }

    uint64_t created() const { return created_; }
    uint64_t free_count() const { return free_; }
    uint64_t data_size() const { return stride_ - sizeof(Item); }

  private:
    void link(Item* item) {
        item->next = nullptr;
        if (tail_)
            tail_->next = item;
        else
            head_ = item;
        tail_ = item;
        ++free_;
    }

    uint64_t created_ = 0;
    uint64_t free_ = 0;
    const uint64_t stride_;
    const uint64_t per_batch_;
    uint64_t batches_left_;
    rec_mutex mutex_;
    Item* head_ = nullptr;
    Item* tail_ = nullptr;
};

} // namespace tarq

namespace netbuf_imp {

using block_cache = tarq::simple_item_cache<cache_mem>;

// A reference-counted memory area; deletes itself when the last reference goes.
class chunk {
  public:
    chunk(uint8_t* data, int32_t size) : data_(data), size_(size) {}
    virtual ~chunk() = default;
    chunk(const chunk&) = delete;
    chunk& operator=(const chunk&) = delete;

    // May the bytes outside every piece be written in place?
    virtual bool writable() const = 0;

    void add_ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    int32_t refs() const { return refs_.load(std::memory_order_acquire); }
    uint8_t* data() const { return data_; }
    int32_t size() const { return size_; }

  private:
    std::atomic<int32_t> refs_{1};
    uint8_t* data_;
    int32_t size_;
};

// An owned block: from a size-class cache, or allocated on its own (cache null).
class nchunk final : public chunk {
  public:
    nchunk(block_cache* cache, void* block, uint8_t* data, int32_t size)
        : chunk(data, size), cache_(cache), block_(block) {}
    ~nchunk() override;
    bool writable() const override { return refs() <= 1; }
    block_cache* cache() const { return cache_; }

  private:
    block_cache* cache_;
    void* block_;
};

// Caller memory; its release callback runs when the last piece lets it go.
class cchunk final : public chunk {
  public:
    cchunk(uint8_t* data, int32_t size, bool writable, netbuf_release_fn release, void* context)
        : chunk(data, size), writable_(writable), release_(release), context_(context) {}
    ~cchunk() override {
        if (release_) release_(context_);
    }
    bool writable() const override { return writable_ && refs() <= 1; }

  private:
    uint8_t writable_;
    netbuf_release_fn release_;
    void* context_;
};

struct piece {
    chunk* c;
    uint32_t offset;
    uint32_t length;
};

// The built-in table (entries 12, 21 return 0; 13 and 20 are the system allocator).
const netbuf_fn_table& builtin_table();
// Start-up after any host table: installs the built-in table and, when that took
// effect, enables its caches. True when the built-in table is the installed one.
bool install_builtin();

// Inspection for tests: the pieces of a built-in buffer and the cache of a size class.
std::size_t piece_count(netbuf_handle buffer);
piece piece_at(netbuf_handle buffer, std::size_t index);
block_cache* cache_for_class(std::size_t index);

} // namespace netbuf_imp
