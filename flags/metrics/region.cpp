/*
 * Creates the shared mapping and adds, checks and finds blocks in it. A block is made in three
 * steps: block_alloc reserves space and writes the header, the caller fills the payload, and
 * complete publishes it; walk passes over blocks that are not yet complete. Blocks refer to each
 * other by offset, and block_at turns an offset into a pointer after testing bounds and header
 * hash, since other processes can write here too. Space is never given back.
 */
#include "flags/metrics/region.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "foundation/log/log.h"

namespace tarq::metric {

static_assert(std::endian::native == std::endian::little, "the region is little-endian");

namespace {

constexpr log_ctx shared_log("shared");
constexpr log_ctx metrics_log("metrics");

constexpr uint32_t offset_check = 8;
constexpr uint32_t offset_version = 12;
constexpr uint32_t offset_first = 16;
constexpr uint32_t offset_total = 20;
constexpr uint32_t offset_next = 28;

// Texts interned at creation, in this order (offsets 32, 64, ..., 256).
constexpr const char* unit_texts[] = {"event", "enum", "linear", "bool",
                                      "num",   "ms",   "us",     "count"};

// Another thread or process may write these words at the same time: every
// header word and the next offset go through atomic accesses.
std::atomic_ref<uint32_t> word(const void* p) {
    // The const_cast lets read paths holding const pointers use atomic_ref, which needs a mutable
    // object. The word must be 4-byte aligned, which the 16-byte block grid ensures.
    return std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(const_cast<void*>(p)));
}

// r must be 1 to 31; with 0 the right shift by 32 would be undefined.
uint32_t rotl(uint32_t x, int r) {
    return (x << r) | (x >> (32 - r));
}

void put32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

} // namespace

// Argument order counts: blocks pass tag, size, offset. As the offset is hashed, a valid header
// copied to another place fails the check. The result is part of the shared format, so each
// process must compute it alike.
uint32_t header_check(uint32_t a, uint32_t b, uint32_t c) {
    uint32_t h = 3;
    for (uint32_t w : {a, b, c}) {
        uint32_t k = w * 0xcc9e2d51u;
        k = rotl(k, 15);
        k *= 0x1b873593u;
        h ^= k;
        h = rotl(h, 13);
        h = h * 5 + 0xe6546b64u;
    }
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

void report_internal_error(const char* text, uint32_t offset) {
    TARQ_LOG(shared_log, "internal error: %1% ref: %2%", text, offset);
}

// ---- creation -------------------------------------------------------------------

int region::open_file() {
    int fd = memfd_create("VASK_METRICS", MFD_CLOEXEC);
    // Only a kernel without memfd_create leads to the fallbacks; other errors go to the caller
    // through errno.
    if (fd >= 0 || errno != ENOSYS) return fd;
    fd = open("/dev/shm", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0700);
    if (fd >= 0) return fd;
    // These codes mean that O_TMPFILE or the directory is not usable here, so a named file is
    // tried. It is unlinked at once and lives on through its descriptor.
    if (errno != EISDIR && errno != EINVAL && errno != ENOENT && errno != EOPNOTSUPP) return -1;
    char name[] = "/dev/shm/vask-buffer-XXXXXX";
    fd = mkostemp(name, O_CLOEXEC);
    if (fd >= 0 && unlink(name) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

region::region() {
    int fd = open_file();
    if (fd < 0 || ftruncate(fd, region_size) != 0) {
        const int err = errno;
        TARQ_LOG(shared_log, "temp file error: %1%", err);
        if (fd >= 0) close(fd);
        return;
    }
    // Stored before mmap so that the destructor closes it even when mapping fails.
    fd_ = fd;
    void* p = mmap(nullptr, region_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        const int err = errno;
        TARQ_LOG(shared_log, "cannot mmap: %1%", err);
        return;
    }
    mapping_ = p;
    mapping_size_ = region_size;
    mapping_owned_ = true;

    auto* b = static_cast<uint8_t*>(p);
    std::memset(b, 0, region_size);
    std::memcpy(b, &region_magic, sizeof region_magic);
    put32(b + offset_version, region_version);
    put32(b + offset_total, region_size);
    put32(b + offset_check, header_check(region_version, region_size, region_header_size));
    put32(b + offset_first, region_header_size);
    word(b + offset_next).store(region_header_size);
    // Set once the header is complete: block_alloc and block_at refuse to work while base_ is
    // null, and intern_string below needs both.
    base_ = b;
    total_ = region_size;
    first_ = region_header_size;
    TARQ_LOG(metrics_log, "allocated");

    for (const char* unit : unit_texts)
        intern_string(unit);
}

region::~region() {
    if (mapping_owned_) munmap(mapping_, mapping_size_);
    if (fd_ >= 0) close(fd_);
    if (handle_ > 0) close(handle_);
}

uint32_t region::next() const {
    // Without a region this gives 0, so walk has an empty range and visits nothing.
    return base_ ? word(base_ + offset_next).load(std::memory_order_acquire) : 0;
}

// ---- blocks ---------------------------------------------------------------------

block_header region::load_header(const block_header* block) {
    // Four separate loads, not one snapshot. check_block's hash then rejects a size and tag that
    // do not belong together.
    return {word(&block->size).load(std::memory_order_relaxed),
            word(&block->check).load(std::memory_order_relaxed),
            word(&block->tag).load(std::memory_order_relaxed),
            word(&block->state).load(std::memory_order_acquire)};
}

bool region::is_complete(const block_header* block) {
    return word(&block->state).load(std::memory_order_acquire) == block_complete;
}

void region::complete(block_header* block) {
    // Must be the last step of writing a block: the release half makes the payload visible to a
    // reader that sees block_complete with acquire.
    word(&block->state).exchange(block_complete, std::memory_order_acq_rel);
}

bool region::check_block(uint32_t offset, const block_header& h) const {
    // total_ is compared first so that the subtraction cannot wrap below zero.
    if (offset < first_ || total_ < block_header_size || offset > total_ - block_header_size ||
        offset % 16 != 0)
        return false;
    if (h.size < block_header_size || h.size > max_block_size || h.tag == 0) return false;
    // Added in 64 bits, as a 32-bit sum could wrap and pass.
    if (uint64_t{offset} + h.size > total_) return false;
    return h.check == header_check(h.tag, h.size, offset);
}

block_header* region::block_at(uint32_t offset, bool require_complete) const {
    if (!base_ || offset % 16 != 0 || offset < first_ || offset > total_ - block_header_size)
        return nullptr;
    auto* block = reinterpret_cast<block_header*>(base_ + offset);
    const block_header h = load_header(block);
    if (!check_block(offset, h)) return nullptr;
    if (require_complete && h.state != block_complete) return nullptr;
    return block;
}

uint32_t region::block_offset(const block_header* block) const {
    const auto* p = reinterpret_cast<const uint8_t*>(block);
    // 0 can serve as the failure value because the first block starts at offset 32. The block must
    // be complete, so call this after complete.
    if (!base_ || p < base_ || p >= base_ + total_) return 0;
    const auto offset = static_cast<uint32_t>(p - base_);
    return block_at(offset, true) ? offset : 0;
}

block_header* region::block_alloc(uint32_t payload_size, uint32_t tag) {
    if (!base_ || payload_size > max_block_payload) return nullptr;
    // Rounded up to 16 so that the next block stays aligned: a payload of 8 gives 8 + 16 + 15 =
    // 39, down to 32.
    const uint32_t size = (payload_size + block_header_size + 15) & ~15u;
    auto next = word(base_ + offset_next);
    uint32_t at = next.load(std::memory_order_acquire);
    // A failed exchange loads the current next offset into at, so the bounds are tested again on
    // each round.
    do {
        // A misaligned next can only come from a foreign writer; refuse it.
        if (at >= total_ || at < first_ || at % 16 != 0 || uint64_t{at} + size > total_)
            return nullptr;
    } while (!next.compare_exchange_weak(at, at + size, std::memory_order_acq_rel));

    auto* block = reinterpret_cast<block_header*>(base_ + at);
    const block_header h = load_header(block);
    // The file starts zeroed and space is not reused, so a nonzero word here was written by
    // someone else.
    if (h.size || h.check || h.tag || h.state) {
        report_internal_error("block changed during alloc", at);
        return nullptr;
    }
    // The state stays 0; the caller must fill the payload and call complete before the block can
    // be found.
    word(&block->size).store(size, std::memory_order_relaxed);
    word(&block->check).store(header_check(tag, size, at), std::memory_order_relaxed);
    word(&block->tag).store(tag, std::memory_order_relaxed);
    return block;
}

uint32_t region::find_block(uint32_t tag, const void* key16) const {
    uint32_t found = 0;
    walk([&](uint32_t offset, block_header* block) {
        const block_header h = load_header(block);
        if (h.tag != tag) return true;
        // A 16-byte header and a 16-byte key need 32 bytes. A smaller block with this tag ends the
        // search, and 0 is returned as for no match.
        if (h.size < 32) return false;
        if (std::memcmp(payload(block), key16, 16) == 0) {
            found = offset;
            return false;
        }
        return true;
    });
    return found;
}

// ---- strings --------------------------------------------------------------------

std::optional<std::string_view> region::read_string(uint32_t offset) const {
    // The payload is a 16-bit length, the text and a zero byte. The view points into the mapping,
    // so it must not outlive the region.
    block_header* block = block_at(offset, true);
    if (!block) return std::nullopt;
    const block_header h = load_header(block);
    if (h.tag != tag_string || h.size < 32) return std::nullopt;
    const uint8_t* p = payload(block);
    uint16_t length;
    std::memcpy(&length, p, sizeof length);
    // Header, length field, text and zero byte, rounded up to 16: for 5 characters 5 + 34 = 39,
    // down to 32. The zero byte lets data() serve as a C string.
    if (length > max_string_length || h.size < ((length + 34u) & ~15u) || p[2 + length] != 0)
        return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(p + 2), length);
}

uint32_t region::intern_string(std::string_view text) {
    uint32_t found = 0;
    walk([&](uint32_t offset, block_header* block) {
        if (load_header(block).tag != tag_string) return true;
        // An unreadable block yields nullopt, which equals no text, so the search goes on.
        if (read_string(offset) == text) {
            found = offset;
            return false;
        }
        return true;
    });
    if (found) return found;
    if (text.empty() || text.size() > max_string_length) return 0;

    const auto length = static_cast<uint16_t>(text.size());
    // Two bytes for the length and one for the closing zero.
    block_header* block = block_alloc(length + 3u, tag_string);
    if (!block) return 0;
    uint8_t* p = payload(block);
    std::memcpy(p, &length, sizeof length);
    std::memcpy(p + 2, text.data(), length);
    p[2 + length] = 0;
    complete(block);
    return block_offset(block);
}

// ---- sharing --------------------------------------------------------------------

bool region::share_handle(uint64_t* handle, uint32_t* size) {
    if (!base_) return false;
    if (fd_ >= 0 && handle_ == 0) {
        int h = dup(fd_);
        // dup returns 0 when standard input is closed. While 0 is still taken, a second dup must
        // give another number; then 0 is closed, with errno kept for the log below.
        if (h == 0) {
            // Handle 0 means "none" to the receiver.
            const int again = dup(0);
            const int err = errno;
            close(0);
            h = again;
            errno = err;
        }
        if (h < 0) {
            const int err = errno;
            TARQ_LOG(shared_log, "invalid handle: %1%", err);
        } else {
            handle_ = h;
            TARQ_LOG(shared_log, "handle: %1%", h);
        }
    }
    // The duplicate is made once and stays owned by the region, which closes it in the destructor.
    // If dup failed, the caller gets handle 0 with a true result, and the next call tries again.
    if (handle) *handle = static_cast<uint64_t>(handle_);
    if (size) *size = total_;
    return true;
}

} // namespace tarq::metric
