/*
 * Implements netbuf as a thin owner of one opaque handle that forwards the buffer work to a
 * process-wide table of function pointers. install fills that table and supplies fallbacks for its
 * last two entries; it must run before the first netbuf is made, since the constructors already
 * call through it. Sizes are narrowed to the table's 32-bit counts on the way: requests for room
 * go through buffer_count, while erases and slices are clamped. A handle is shared through
 * copy_range, adopted or moved, and a moved-from netbuf holds null.
 */
#include "foundation/io/netbuf.h"

#include <cstdlib>
#include <cstring>
#include <exception>

#include "foundation/base/checked.h"

namespace {

netbuf_fn_table installed_table{};

const netbuf_fn_table& fn() {
    return installed_table;
}

// Makes the buffer one piece so that a single memcmp will do. With 10 bytes held and n = 4 at the
// end, the comparison starts at offset 6. An empty affix matches, and one longer than the buffer
// does not.
int32_t fallback_has_affix(netbuf_handle buffer, int32_t at_end, const void* bytes, int32_t n) {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    fn().linearize(buffer, &data, &length, netbuf::whole);
    if (n < 1) return 1;
    if (length < static_cast<uint32_t>(n)) return 0;
    const uint8_t* start = at_end ? data + (length - static_cast<uint32_t>(n)) : data;
    return std::memcmp(start, bytes, static_cast<std::size_t>(n)) == 0 ? 1 : 0;
}

// Gets exact room by erasing the surplus at the end where it was granted: asked for 100 and given
// 4096, it erases 3996.
void fallback_writable_ex(netbuf_handle buffer, int32_t n, int32_t at_end, uint8_t** out,
                          uint32_t* out_length, uint8_t exact) {
    fn().writable(buffer, n, at_end, out, out_length);
    if (!exact || n < 1 || *out_length <= static_cast<uint32_t>(n)) return;
    const uint32_t surplus = *out_length - static_cast<uint32_t>(n);
    fn().erase(buffer, static_cast<int32_t>(surplus), at_end);
    // Erasing at the front removes the first bytes of the room, so the usable part starts surplus
    // bytes later; at the back the start stays put.
    if (!at_end) *out += surplus;
    *out_length = static_cast<uint32_t>(n);
}

} // namespace

bool netbuf_fn_table::install(const netbuf_fn_table& table) {
    // A non-null init entry is what marks a table as installed.
    if (installed_table.init) return false;
    // Starts all null, so the entries not copied below stay null in the installed table and must
    // not be called through it.
    netbuf_fn_table t{};
    t.init = table.init;
    t.destroy = table.destroy;
    t.create = table.create;
    t.copy_range = table.copy_range;
    t.size = table.size;
    t.append_shared = table.append_shared;
    t.adopt = table.adopt;
    t.reserve = table.reserve;
    t.writable = table.writable;
    t.linearize = table.linearize;
    t.erase = table.erase;
    t.copy_out = table.copy_out;
    t.iter_free = table.iter_free;
    t.iter_create = table.iter_create;
    t.iter_clone = table.iter_clone;
    t.iter_valid = table.iter_valid;
    t.iter_get = table.iter_get;
    t.iter_next = table.iter_next;
    t.alloc_block = table.alloc_block;
    t.find_byte = table.find_byte;
    t.compare = table.compare;
    t.wrap = table.wrap;
    t.move = table.move;
    t.init_caches = table.init_caches;
    // An older host's table ends after entry 28 (29 null): entry 30 is not its own.
    if (table.has_affix) {
        t.has_affix = table.has_affix;
        t.writable_ex = table.writable_ex ? table.writable_ex : fallback_writable_ex;
    } else {
        t.has_affix = fallback_has_affix;
        t.writable_ex = fallback_writable_ex;
    }
    installed_table = t;
    return true;
}

const netbuf_fn_table& netbuf_fn_table::installed() {
    return installed_table;
}

netbuf::netbuf() : h_(fn().create()) {}

// Without share the destructor will destroy this very handle, so the caller must give it up.
netbuf::netbuf(netbuf_handle handle, bool share)
    : h_(share ? fn().copy_range(handle, 0, whole) : handle) {}

netbuf::netbuf(const netbuf& other) : h_(fn().copy_range(other.h_, 0, whole)) {}

netbuf::netbuf(netbuf&& other) noexcept : h_(other.h_) {
    // Leaves one owner for the handle. The destructor skips null, but calls such as size() hand it
    // to the table unchecked, so assign to other before using it again.
    other.h_ = nullptr;
}

netbuf& netbuf::operator=(const netbuf& other) {
    if (h_ == other.h_) return *this;
    if (h_) fn().destroy(h_);
    // Cleared before the copy so that, if copy_range throws, the destructor does not destroy the
    // old handle a second time.
    h_ = nullptr;
    h_ = fn().copy_range(other.h_, 0, whole);
    return *this;
}

netbuf::~netbuf() {
    // A buffer that cannot be released leaves the process in an unknown state.
    if (h_) try {
            fn().destroy(h_);
        } catch (...) {
            std::terminate();
        }
}

// Oversized arguments are clamped rather than refused, so a length of npos means everything from
// offset on. The handle copy_range gives back is new and is adopted without another copy.
netbuf netbuf::slice(const netbuf& other, std::size_t offset, std::size_t length) {
    const auto off = static_cast<uint32_t>(offset > UINT32_MAX ? UINT32_MAX : offset);
    const auto len =
        static_cast<int32_t>(length > static_cast<std::size_t>(whole) ? whole : length);
    return netbuf(fn().copy_range(other.h_, off, len), false);
}

netbuf netbuf::from_string(std::string_view s) {
    netbuf b;
    b.append_string(s);
    return b;
}

netbuf netbuf::from_cstr(const char* s) {
    return from_string(s ? std::string_view(s) : std::string_view());
}

void netbuf::move_assign(netbuf& other) noexcept {
    if (this == &other) return;
    if (h_) fn().destroy(h_);
    h_ = other.h_;
    other.h_ = nullptr;
}

void netbuf::assign_handle(netbuf_handle handle) {
    // For the same handle, the destroy below would release the very buffer about to be copied.
    if (h_ == handle) return;
    if (h_) fn().destroy(h_);
    h_ = nullptr;
    h_ = fn().copy_range(handle, 0, whole);
}

void netbuf::swap(netbuf& other) noexcept {
    std::swap(h_, other.h_);
}

void netbuf::append(const netbuf& other) {
    fn().append_shared(h_, other.h_, 1);
}
void netbuf::splice_back(netbuf& other) {
    fn().move(h_, other.h_, 1);
}
void netbuf::splice_front(netbuf& other) {
    fn().move(h_, other.h_, 0);
}

void netbuf::append_bytes(const void* address, std::size_t n) {
    // Returning early keeps memcpy away from the null address an empty string_view may carry, as
    // from_cstr(nullptr) passes.
    if (n < 1) return;
    std::memcpy(fn().reserve(h_, tarq::checked::buffer_count(n), 1), address, n);
}

void netbuf::push_byte(uint8_t b) {
    *fn().reserve(h_, 1, 1) = b;
}

void netbuf::append_string(std::string_view s) {
    append_bytes(s.data(), s.size());
}

void netbuf::clear() {
    fn().erase(h_, fn().size(h_), 0);
}

// Erasing more than the buffer holds empties it, so a clamp loses nothing.
static int32_t erase_count(std::size_t n) {
    return static_cast<int32_t>(n > static_cast<std::size_t>(netbuf::whole) ? netbuf::whole : n);
}
void netbuf::consume_front(std::size_t n) {
    fn().erase(h_, erase_count(n), 0);
}
void netbuf::drop_back(std::size_t n) {
    fn().erase(h_, erase_count(n), 1);
}

// Not clamped like the erases: the caller will write n bytes, so a silently smaller block would be
// overrun.
uint8_t* netbuf::reserve_front(std::size_t n) {
    return fn().reserve(h_, tarq::checked::buffer_count(n), 0);
}
uint8_t* netbuf::reserve_back(std::size_t n) {
    return fn().reserve(h_, tarq::checked::buffer_count(n), 1);
}

// Without exact, the room may be larger than n and all of it counts in the size, so the caller
// must drop_back what it leaves unwritten.
void netbuf::writable_back(std::size_t n, uint8_t** out, uint32_t* out_length, bool exact) {
    fn().writable_ex(h_, tarq::checked::buffer_count(n), 1, out, out_length, exact ? 1 : 0);
}

std::size_t netbuf::size() const {
    const int32_t n = fn().size(h_);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Although const, this may rearrange the pieces, so do not call it or to_string while walking the
// buffer with an iterator.
void netbuf::linearize(uint8_t** out, uint32_t* out_length) const {
    fn().linearize(h_, out, out_length, whole);
}

std::string netbuf::to_string() const {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    linearize(&data, &length);
    if (!data || length == 0) return std::string();
    return std::string(reinterpret_cast<const char*>(data), length);
}

void netbuf::append_tail_to(std::string& s, std::size_t n) const {
    const std::size_t total = size();
    // With pieces of 100 and 50 bytes and n = 70, skip is 80: the first piece gives its last 20
    // bytes and the second all 50.
    std::size_t skip = n >= total ? 0 : total - n;
    s.reserve(s.size() + (total - skip));
    for (iterator it(*this); it.valid(); it.next()) {
        uint8_t* data = nullptr;
        uint32_t length = 0;
        it.get(&data, &length);
        if (skip >= length) {
            skip -= length;
            continue;
        }
        s.append(reinterpret_cast<const char*>(data) + skip, length - skip);
        skip = 0;
    }
}

// destination needs room for the smaller of n and size().
void netbuf::pop_back_bytes(void* destination, std::size_t n) {
    fn().copy_out(h_, destination, erase_count(n), 1, 1);
}

void netbuf::init_caches(uint8_t flags) {
    fn().init_caches(0, flags);
}

netbuf::iterator::iterator(const netbuf& buffer) : it_(fn().iter_create(buffer.h_)) {}

netbuf::iterator::~iterator() {
    if (it_) fn().iter_free(it_);
}

// Check this before get or next, which pass the handle on unchecked; a null iterator handle reads
// as the end of the walk.
bool netbuf::iterator::valid() const {
    return it_ && fn().iter_valid(it_);
}

uint32_t netbuf::iterator::get(uint8_t** out, uint32_t* out_length) const {
    return fn().iter_get(it_, out, out_length);
}

void netbuf::iterator::next() {
    fn().iter_next(it_);
}
