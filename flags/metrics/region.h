// The shared metrics region: 2 MiB of self-describing blocks (interned texts,
// metric shapes, counters) that any process given its handle can map, read
// and add to. Everything is found by walking the blocks, never by pointers;
// allocation is a compare-and-swap on the header's next offset.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarq::metric {

constexpr uint64_t region_magic = 0x8f1668807d9ce5bc;
constexpr uint32_t region_version = 0xbf1cd3c3;
constexpr uint32_t region_size = 0x200000;
constexpr uint32_t region_header_size = 32; // offset of the first block
constexpr uint32_t block_header_size = 16;
constexpr uint32_t max_block_payload = 0x20000;
constexpr uint32_t max_block_size = max_block_payload + block_header_size;
constexpr uint32_t block_complete = 0x79476318; // state once the payload is written

constexpr uint32_t tag_string = 0x9ebeb2a9;
constexpr uint32_t tag_entry = 0xcb893157;
constexpr uint32_t tag_data = 0xadf3f363;

constexpr uint32_t max_string_length = 1024;
constexpr uint32_t data_counters_offset = 32; // counters of a data block, from its start

// MurmurHash3 (x86, 32-bit) body and finalisation over three words, seed 3,
// without the length step.
uint32_t header_check(uint32_t a, uint32_t b, uint32_t c);

// Logs "internal error: %1% ref: %2%" under "shared".
void report_internal_error(const char* text, uint32_t offset);

struct block_header {
    uint32_t size; // whole block, a multiple of 16
    uint32_t check;
    uint32_t tag;
    uint32_t state; // 0 while written, block_complete after
};

// Size of a data block for n buckets.
constexpr uint32_t data_block_size(uint32_t buckets) {
    return (4 * buckets + 59) & ~15u;
}

class region {
  public:
    // Creates the anonymous file, maps and formats it; without success the
    // region stays empty (valid() false) and every operation fails quietly.
    region();
    ~region();
    region(const region&) = delete;
    region& operator=(const region&) = delete;

    bool valid() const { return base_ != nullptr; }
    uint8_t* base() const { return base_; }
    uint32_t total() const { return total_; }
    uint32_t first() const { return first_; }
    uint32_t next() const;

    bool check_block(uint32_t offset, const block_header& header) const;
    block_header* block_at(uint32_t offset, bool require_complete) const;
    uint32_t block_offset(const block_header* block) const; // 0: not a complete block
    block_header* block_alloc(uint32_t payload_size, uint32_t tag);
    static void complete(block_header* block);
    static bool is_complete(const block_header* block);
    static uint8_t* payload(block_header* block) {
        return reinterpret_cast<uint8_t*>(block) + block_header_size;
    }

    uint32_t find_block(uint32_t tag, const void* key16) const;
    uint32_t intern_string(std::string_view text);
    std::optional<std::string_view> read_string(uint32_t offset) const;

    // Calls visit(offset, block) for each complete block from the start,
    // until a block fails its header check or visit returns false.
    template <class F> void walk(F&& visit) const {
        const uint32_t limit = next() < total_ ? next() : total_;
        for (uint32_t offset = first_; offset < limit;) {
            block_header* block = block_at(offset, false);
            if (!block) return;
            const block_header header = load_header(block);
            if (header.tag == 0) return;
            if (is_complete(block) && !visit(offset, block)) return;
            offset += header.size;
        }
    }
    static block_header load_header(const block_header* block);

    // A duplicate of the file descriptor for other processes, never 0; 0 when
    // none could be made. False without a region.
    bool share_handle(uint64_t* handle, uint32_t* size);

  private:
    int open_file();

    uint8_t* base_ = nullptr;
    uint32_t total_ = 0;
    uint32_t first_ = 0;
    int fd_ = -1;
    void* mapping_ = nullptr;
    uint32_t mapping_size_ = 0;
    bool mapping_owned_ = false;
    int handle_ = 0;
};

} // namespace tarq::metric
