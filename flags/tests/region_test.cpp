/*
 * Checks the shared metrics region byte by byte: its header and hash, block allocation, string
 * interning, and the refresh that picks up metrics from it. The hash is compared with a separate
 * MurmurHash3 written here and first proved on known vectors. Each manager starts with a fresh
 * region, so fixed offsets can be expected. For refresh, put_entry and put_data play the other
 * process: an entry comes first because the data block refers to it by offset, and both are
 * completed before refresh walks the blocks. Log lines are captured through globals, which a
 * captured_log clears when it starts.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "flags/metrics/manager_implementation.h"
#include "flags/metrics/region.h"
#include "foundation/log/log.h"

namespace {

using namespace tarq::metric;

// ---- outside oracles -------------------------------------------------------------

uint32_t rotl32(uint32_t x, int r) {
    // r must lie between 1 and 31; at 0 the right shift would be by 32, which is undefined.
    return (x << r) | (x >> (32 - r));
}

// Every step here can be undone, since the multipliers are odd and a xor with a right shift loses
// no bits. unfmix32 depends on that.
uint32_t fmix32(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    return h ^ (h >> 16);
}

// Finds the multiplicative inverse modulo 2^32 by Newton's method. An odd number times itself is 1
// modulo 8, so the first guess has 3 correct bits and each round doubles them: 6, 12, 24, 48. For
// 3, the first round gives -21, and 3 * -21 = -63, which is 1 modulo 64. Even numbers have no
// inverse.
uint32_t inverse(uint32_t odd) {
    uint32_t x = odd;
    for (int i = 0; i < 5; ++i)
        x *= 2 - odd * x;
    return x;
}

// Undoes fmix32 from its last step to its first. A shift by 16 is its own reverse, as shifting
// twice clears all 32 bits.
uint32_t unfmix32(uint32_t h) {
    h ^= h >> 16;
    h *= inverse(0xc2b2ae35);
    // Undoing a shift by 13 needs a second term at 26, because two shifts still leave 6 bits; a
    // third, at 39, would leave none.
    h ^= (h >> 13) ^ (h >> 26);
    h *= inverse(0x85ebca6b);
    return h ^ (h >> 16);
}

// The published MurmurHash3_x86_32, length step included.
uint32_t murmur3_x86_32(const void* key, std::size_t len, uint32_t seed) {
    const auto* data = static_cast<const uint8_t*>(key);
    uint32_t h = seed;
    const std::size_t blocks = len / 4;
    for (std::size_t i = 0; i < blocks; ++i) {
        uint32_t k;
        // Copying avoids an unaligned read of the key; the word takes the machine's byte order,
        // which matches the algorithm on little-endian hosts.
        std::memcpy(&k, data + 4 * i, 4);
        k *= 0xcc9e2d51;
        k = rotl32(k, 15);
        k *= 0x1b873593;
        h ^= k;
        h = rotl32(h, 13);
        h = h * 5 + 0xe6546b64;
    }
    uint32_t k = 0;
    const uint8_t* tail = data + 4 * blocks;
    // Leftover bytes are gathered from the highest down, falling through to the shared mixing in
    // case 1. A 13-byte key has three full blocks and enters at case 1; a multiple of 4 skips this
    // altogether.
    switch (len & 3) {
    case 3:
        k ^= uint32_t{tail[2]} << 16;
        [[fallthrough]];
    case 2:
        k ^= uint32_t{tail[1]} << 8;
        [[fallthrough]];
    case 1:
        k ^= tail[0];
        k *= 0xcc9e2d51;
        k = rotl32(k, 15);
        k *= 0x1b873593;
        h ^= k;
    }
    h ^= static_cast<uint32_t>(len);
    return fmix32(h);
}

// Covers the empty key, a single block and a key with a tail, then a round trip that proves
// unfmix32, before the next test relies on both.
TEST(metrics_region, the_murmur3_oracle_matches_published_vectors) {
    EXPECT_EQ(murmur3_x86_32("", 0, 0), 0u);
    EXPECT_EQ(murmur3_x86_32("", 0, 1), 0x514E28B7u);
    EXPECT_EQ(murmur3_x86_32("\0\0\0\0", 4, 0), 0x2362F9DEu);
    EXPECT_EQ(murmur3_x86_32("aaaa", 4, 0x9747b28c), 0x5A97808Au);
    EXPECT_EQ(murmur3_x86_32("Hello, world!", 13, 0x9747b28c), 0x24884CBAu);
    EXPECT_EQ(unfmix32(fmix32(0x12345678)), 0x12345678u);
}

TEST(metrics_region, header_check_is_murmur3_without_the_length_step) {
    const uint32_t cases[][3] = {
        {0, 0, 0},
        {region_version, region_size, 32},
        {tag_string, 32, 32},
        {tag_data, 0x20010, 0x1fffe0},
        {0xffffffff, 1, 0x80000000},
    };
    for (const auto& w : cases) {
        // Three words make 12 bytes, so there is no tail and the length step is just a xor with 12
        // before the final mix. Undoing the mix, applying 12 again to cancel it and mixing once
        // more gives the hash without that step. The seed 3 has to agree with header_check.
        const uint32_t standard = murmur3_x86_32(w, sizeof w, 3);
        EXPECT_EQ(header_check(w[0], w[1], w[2]), fmix32(unfmix32(standard) ^ 12))
            << w[0] << " " << w[1] << " " << w[2];
    }
}

// ---- region -----------------------------------------------------------------------

uint32_t u32_at(const region& r, uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, r.base() + offset, 4);
    return v;
}

TEST(metrics_region, a_new_region_holds_its_header_and_the_unit_texts) {
    manager_implementation m;
    const region& r = m.shared_region();
    ASSERT_TRUE(r.valid());
    uint64_t magic;
    std::memcpy(&magic, r.base(), 8);
    EXPECT_EQ(magic, region_magic);
    // The check at offset 8 covers the version, the region size and the 32 stored at offset 16, in
    // that argument order rather than in memory order.
    EXPECT_EQ(u32_at(r, 8), header_check(region_version, region_size, 32));
    EXPECT_EQ(u32_at(r, 12), region_version);
    EXPECT_EQ(u32_at(r, 16), 32u);
    EXPECT_EQ(u32_at(r, 20), region_size);
    // 32 bytes of header and eight unit texts in blocks of 32 bytes each: 32 + 8 * 32 = 288.
    EXPECT_EQ(r.next(), 288u);
    const char* units[] = {"event", "enum", "linear", "bool", "num", "ms", "us", "count"};
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(r.read_string(32 + 32 * i), units[i]);
}

TEST(metrics_region, allocation_limits) {
    manager_implementation m;
    region& r = m.shared_region();
    block_header* big = r.block_alloc(max_block_payload, tag_entry);
    ASSERT_NE(big, nullptr);
    // The stored size covers the whole block and not just the payload asked for.
    EXPECT_EQ(big->size, 0x20010u);
    EXPECT_EQ(r.block_alloc(max_block_payload + 1, tag_entry), nullptr);

    // Fill to exactly the end, then one byte more fails and leaves next alone.
    while (region_size - r.next() > max_block_size)
        ASSERT_NE(r.block_alloc(max_block_payload, tag_entry), nullptr);
    // The loop leaves no more than one largest block, so a single allocation can take the rest.
    // The header is subtracted because block_alloc is given a payload size.
    const uint32_t rest = region_size - r.next();
    ASSERT_NE(r.block_alloc(rest - block_header_size, tag_entry), nullptr);
    EXPECT_EQ(r.next(), region_size);
    // Even an empty payload needs room for a block header, so a full region refuses it.
    EXPECT_EQ(r.block_alloc(0, tag_entry), nullptr);
    EXPECT_EQ(r.next(), region_size);

    // A full region leaves new metrics in private memory, still counting.
    stats_definition d;
    d.name = make_text_view("full.region");
    d.kind = kind_bool;
    d.min = 0;
    d.max = 1;
    stats_ifc* s = m.define(&d, true);
    ASSERT_NE(s, dummy_statistic());
    EXPECT_NE(s->definition()->name.text, d.name.text); // a private copy
    s->add(1, 3);
    uint32_t total = 0;
    s->totals(&total, nullptr);
    EXPECT_EQ(total, 3u);
}

TEST(metrics_region, interning) {
    manager_implementation m;
    region& r = m.shared_region();
    const uint32_t next = r.next();
    // "ms" is the sixth unit text, index 5, so it is found at 32 + 160 = 192 and no new block is
    // made, as the unchanged next shows.
    EXPECT_EQ(r.intern_string("ms"), 32u + 5 * 32);
    EXPECT_EQ(r.next(), next);
    // Offset 0 belongs to the region header and can never be a string, which lets it stand for
    // refusal. Empty text and text over 1024 bytes are refused.
    EXPECT_EQ(r.intern_string(""), 0u);
    EXPECT_EQ(r.intern_string(std::string(1025, 'x')), 0u);
    const std::string longest(1024, 'y');
    const uint32_t at = r.intern_string(longest);
    ASSERT_NE(at, 0u);
    EXPECT_EQ(r.read_string(at), longest);
    EXPECT_EQ(r.intern_string(longest), at);
}

// The log filter is a plain function with no context argument, so its lines have to live in
// globals.
std::vector<std::string> g_lines;
std::mutex g_lines_lock;
int32_t capture(const char* text, std::size_t length) {
    std::lock_guard<std::mutex> hold(g_lines_lock);
    g_lines.emplace_back(text, length);
    return 0;
}

// Captures log lines for its own lifetime and then puts the previous filter back, even when an
// assertion leaves the test early. has() takes no lock, so it is meant for use after the logging
// calls have returned.
struct captured_log {
    captured_log() : old(tarq::get_log_filter()) {
        g_lines.clear();
        tarq::set_log_filter(capture);
    }
    ~captured_log() { tarq::set_log_filter(old); }
    bool has(const std::string& line) const {
        for (const auto& l : g_lines)
            if (l == line) return true;
        return false;
    }
    tarq::log_filter_fn old;
};

TEST(metrics_region, a_block_written_before_its_allocation_is_refused) {
    manager_implementation m;
    region& r = m.shared_region();
    const uint32_t at = r.next();
    // Dirties a byte just past the last block, where the next one would start. Allocation must
    // notice that the space is no longer zero and report its offset.
    r.base()[at + 4] = 1;
    captured_log log;
    EXPECT_EQ(r.block_alloc(16, tag_entry), nullptr);
    EXPECT_TRUE(
        log.has("shared: internal error: block changed during alloc ref: " + std::to_string(at)));
}

TEST(metrics_region, share_handle_is_made_once_and_never_zero) {
    manager_implementation m;
    uint64_t h1 = 0, h2 = 0;
    uint32_t size = 0;
    ASSERT_TRUE(m.share_handle(&h1, &size));
    EXPECT_NE(h1, 0u);
    EXPECT_EQ(size, region_size);
    // Asking again must give the same handle rather than make another one.
    ASSERT_TRUE(m.share_handle(&h2, &size));
    EXPECT_EQ(h1, h2);
}

// ---- refresh: blocks that another process placed ------------------------------------

uint32_t put_entry(region& r, uint32_t kind, uint32_t buckets, int32_t min, int32_t max) {
    // The key is written before complete is called, so the block is finished only when its
    // contents are in place. The result is an offset because blocks refer to each other by offset;
    // an address would mean nothing in another process.
    block_header* b = r.block_alloc(16, tag_entry);
    const int32_t key[4] = {static_cast<int32_t>(kind), static_cast<int32_t>(buckets), min, max};
    std::memcpy(region::payload(b), key, 16);
    region::complete(b);
    return r.block_offset(b);
}

// The bucket count sets only the block's size and is not stored in its key, so a test can make it
// disagree with the entry. The payload is 28 bytes plus 4 for each bucket.
block_header* put_data(region& r, uint32_t name, uint32_t unit, uint32_t entry, uint32_t buckets) {
    block_header* b = r.block_alloc(4 * buckets + 28, tag_data);
    const uint32_t key[4] = {name, unit, entry, 0};
    std::memcpy(region::payload(b), key, 16);
    region::complete(b);
    return b;
}

TEST(metrics_refresh, registers_foreign_metrics) {
    manager_implementation m;
    region& r = m.shared_region();
    const uint32_t name = r.intern_string("foreign.count");
    const uint32_t entry = put_entry(r, kind_bool, 2, 0, 1);
    block_header* data = put_data(r, name, r.intern_string("bool"), entry, 2);
    uint8_t* counters = reinterpret_cast<uint8_t*>(data) + data_counters_offset;
    // Counters are written after the block is completed, as they go on changing during its life.
    // The total sits 8 bytes into them and bucket 1 at 16.
    const uint32_t total = 5, on = 4;
    std::memcpy(counters + 8, &total, 4);
    std::memcpy(counters + 16, &on, 4);

    captured_log log;
    m.refresh();
    EXPECT_TRUE(log.has("metric: updated: 1 new: 1"));
    stats_ifc* s = m.get_or_create("foreign.count", nullptr);
    ASSERT_NE(s, nullptr);
    uint32_t count = 0;
    s->bucket(1, nullptr, nullptr, &count);
    EXPECT_EQ(count, 4u);
    // The second walk meets the same block again and must update the known metric, not register it
    // twice.
    m.refresh();
    EXPECT_TRUE(log.has("metric: updated: 1 new: 0"));
}

// Each fault gets its own manager, so the bad block is the first metric the walk meets and nothing
// registered earlier can hide the result.
TEST(metrics_refresh, a_bad_block_ends_the_walk) {
    enum fault { entry_after_data, size_mismatch, too_many_buckets, wrapping_range };
    for (fault f : {entry_after_data, size_mismatch, too_many_buckets, wrapping_range}) {
        manager_implementation m;
        region& r = m.shared_region();
        const uint32_t name = r.intern_string("bad.metric");
        const uint32_t unit = r.intern_string("linear");
        switch (f) {
        case entry_after_data: {
            // The entry's offset is known in advance: data block of 48, then the entry.
            const uint32_t entry_at = r.next() + data_block_size(2);
            // The data block points forward to an entry that has not been placed before it.
            put_data(r, name, unit, entry_at, 2);
            put_entry(r, kind_bool, 2, 0, 1);
            break;
        }
        case size_mismatch:
            // The entry says 2 buckets but the block has room for 9. put_entry runs first, being
            // an argument, so the order of the blocks is sound and only the size is wrong.
            put_data(r, name, unit, put_entry(r, kind_bool, 2, 0, 1), 9);
            break;
        case too_many_buckets:
            // Entry and block agree on 100 buckets here, which leaves the count itself as the
            // reason for refusal.
            put_data(r, name, unit, put_entry(r, kind_linear, 100, 0, 97), 100);
            break;
        case wrapping_range:
            // The span from INT_MIN to INT_MAX holds 2^32 values, a count that wraps to 0 in 32
            // bits.
            put_data(r, name, unit, put_entry(r, kind_linear, 2, INT_MIN, INT_MAX), 2);
            break;
        }
        // A sound metric after the bad block is not reached either.
        const uint32_t entry = put_entry(r, kind_bool, 2, 0, 1);
        put_data(r, r.intern_string("good.metric"), unit, entry, 2);
        m.refresh();
        // With no definition given, get_or_create only looks the name up, so null proves that
        // refresh registered nothing.
        EXPECT_EQ(m.get_or_create("bad.metric", nullptr), nullptr) << f;
        EXPECT_EQ(m.get_or_create("good.metric", nullptr), nullptr) << f;
    }
}

} // namespace
