// netbuf: chunked byte buffer held as one opaque handle. Every operation goes
// through the process-wide netbuf_fn_table (the host's or the built-in one), so
// buffers made by the host and by the plug-in are the same objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct netbuf_opaque;
struct netbuf_iter_opaque;
using netbuf_handle = netbuf_opaque*;
using netbuf_iter_handle = netbuf_iter_opaque*;
using netbuf_release_fn = void (*)(void* context);

// The 31-entry function table shared with the host; slot i sits at byte 8 * i.
// Flags named at_end / from_end: non-zero is the end of the buffer, zero the front.
struct netbuf_fn_table {
    void (*init)();
    void (*destroy)(netbuf_handle buffer);
    netbuf_handle (*create)();
    netbuf_handle (*copy_range)(netbuf_handle buffer, uint32_t offset, int32_t length);
    int32_t (*size)(netbuf_handle buffer);
    void (*append_shared)(netbuf_handle buffer, netbuf_handle other, int32_t at_end);
    void (*adopt)(netbuf_handle buffer, void* block, int32_t n, int32_t at_end);
    uint8_t* (*reserve)(netbuf_handle buffer, int32_t n, int32_t at_end);
    void (*writable)(netbuf_handle buffer, int32_t n, int32_t at_end, uint8_t** out,
                     uint32_t* out_length);
    void (*linearize)(netbuf_handle buffer, uint8_t** out, uint32_t* out_length, int32_t limit);
    void (*erase)(netbuf_handle buffer, int32_t n, int32_t from_end);
    void (*copy_out)(netbuf_handle buffer, void* destination, int32_t n, int32_t consume,
                     int32_t from_end);
    intptr_t (*reserved_12)();
    void (*free_block)(void* block);
    void (*iter_free)(netbuf_iter_handle it);
    netbuf_iter_handle (*iter_create)(netbuf_handle buffer);
    netbuf_iter_handle (*iter_clone)(netbuf_iter_handle it);
    int32_t (*iter_valid)(netbuf_iter_handle it);
    uint32_t (*iter_get)(netbuf_iter_handle it, uint8_t** out, uint32_t* out_length);
    void (*iter_next)(netbuf_iter_handle it);
    void* (*alloc_block)(int32_t n);
    intptr_t (*reserved_21)();
    void (*wrap_merge)(netbuf_handle buffer, void* address, int32_t n, int32_t at_end,
                       uint8_t writable, netbuf_release_fn release, void* context);
    int32_t (*find_byte)(netbuf_handle buffer, int32_t byte, int32_t limit);
    int32_t (*compare)(netbuf_handle buffer, const void* bytes, int32_t n);
    void (*wrap)(netbuf_handle buffer, void* address, int32_t n, int32_t at_end, uint8_t writable,
                 netbuf_release_fn release, void* context, uint8_t merge);
    void (*move)(netbuf_handle buffer, netbuf_handle other, int32_t at_end);
    void (*init_default)(uint8_t ignored);
    void (*init_caches)(uint8_t ignored, uint8_t enable);
    int32_t (*has_affix)(netbuf_handle buffer, int32_t at_end, const void* bytes, int32_t n);
    void (*writable_ex)(netbuf_handle buffer, int32_t n, int32_t at_end, uint8_t** out,
                        uint32_t* out_length, uint8_t exact);

    // Installs `table` process-wide unless one is installed already (false then).
    // Entries 12, 13, 22 and 27 are not taken; a null entry 29 ends the table and
    // both 29 and 30 get the fallbacks, a null entry 30 alone gets its fallback.
    static bool install(const netbuf_fn_table& table);
    // The installed entries; all null before install().
    static const netbuf_fn_table& installed();
};

static_assert(sizeof(netbuf_fn_table) == 31 * 8);
static_assert(offsetof(netbuf_fn_table, copy_out) == 0x58);
static_assert(offsetof(netbuf_fn_table, iter_free) == 0x70);
static_assert(offsetof(netbuf_fn_table, alloc_block) == 0xa0);
static_assert(offsetof(netbuf_fn_table, wrap) == 0xc8);
static_assert(offsetof(netbuf_fn_table, init_caches) == 0xe0);
static_assert(offsetof(netbuf_fn_table, writable_ex) == 0xf0);

// Owner of one buffer handle; null only after being moved from. Copies share
// chunks, never bytes. One thread at a time uses a netbuf.
class netbuf {
  public:
    // The whole buffer, for copy_range and linearize.
    static constexpr int32_t whole = 0x7FFFFFFF;

    netbuf();
    // share: take a shared copy of the buffer behind the handle; else own the handle.
    netbuf(netbuf_handle handle, bool share);
    netbuf(const netbuf& other);
    netbuf(netbuf&& other) noexcept;
    netbuf& operator=(const netbuf& other);
    netbuf& operator=(netbuf&& other) noexcept {
        move_assign(other);
        return *this;
    }
    ~netbuf();

    static netbuf slice(const netbuf& other, std::size_t offset, std::size_t length);
    static netbuf from_string(std::string_view s);
    static netbuf from_cstr(const char* s);

    void move_assign(netbuf& other) noexcept;
    void assign_handle(netbuf_handle handle);
    void swap(netbuf& other) noexcept;
    netbuf_handle handle() const { return h_; }

    void append(const netbuf& other); // shares other's chunks
    void splice_back(netbuf& other);  // moves other's bytes; other left empty
    void splice_front(netbuf& other);
    void append_bytes(const void* address, std::size_t n);
    void push_byte(uint8_t b);
    void append_string(std::string_view s);

    void clear();
    void consume_front(std::size_t n);
    void drop_back(std::size_t n);
    // n bytes counted in the size at once; give back what is unused with
    // consume_front / drop_back.
    uint8_t* reserve_front(std::size_t n);
    uint8_t* reserve_back(std::size_t n);
    // At least 1 writable byte at the end (exactly n with exact), counted at once.
    void writable_back(std::size_t n, uint8_t** out, uint32_t* out_length, bool exact);

    std::size_t size() const;
    bool empty() const { return size() == 0; }

    // Makes the buffer one piece (its content is unchanged) and returns it.
    void linearize(uint8_t** out, uint32_t* out_length) const;
    std::string to_string() const;
    // Appends the last min(n, size) bytes to s; the buffer is unchanged.
    void append_tail_to(std::string& s, std::size_t n) const;
    // Copies the last min(n, size) bytes to destination and removes them.
    void pop_back_bytes(void* destination, std::size_t n);

    static void init_caches(uint8_t flags);

    // Walks the pieces; any change of the buffer invalidates it.
    class iterator {
      public:
        explicit iterator(const netbuf& buffer);
        ~iterator();
        iterator(const iterator&) = delete;
        iterator& operator=(const iterator&) = delete;

        bool valid() const;
        uint32_t get(uint8_t** out, uint32_t* out_length) const;
        void next();

      private:
        netbuf_iter_handle it_;
    };

  private:
    netbuf_handle h_;
};
