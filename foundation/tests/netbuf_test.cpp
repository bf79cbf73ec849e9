/*
 * Exercises netbuf at two levels: the methods of the class, and the function table behind it,
 * which takes the buffer's handle. A buffer is a list of pieces, each an offset into a chunk that
 * other buffers may share, so the tests look at the piece list through netbuf_imp as well as at
 * the bytes. Fixed cases come first and pin piece counts, chunk sizes and offsets. Two tests then
 * cover the caches that supply the blocks, and at the end a random run compares a netbuf with a
 * std::string after each step.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "foundation/io/netbuf.h"
#include "foundation/io/netbuf_imp_internal.h"

namespace {

const netbuf_fn_table& fn() {
    return netbuf_fn_table::installed();
}

// A buffer of one piece per text, each in an exactly sized chunk of its own.
netbuf pieces_of(const std::vector<std::string>& texts) {
    netbuf b;
    for (const auto& t : texts) {
        // Nothing here frees the block: from adopt on it belongs to the buffer. The final 1 places
        // it at the back, so the texts keep their order. As each block has exactly the size of its
        // text, no piece has spare room, and the tests can rely on one piece per text.
        void* block = fn().alloc_block(static_cast<int32_t>(t.size()));
        std::memcpy(block, t.data(), t.size());
        fn().adopt(b.handle(), block, static_cast<int32_t>(t.size()), 1);
    }
    return b;
}

std::size_t pieces(const netbuf& b) {
    return netbuf_imp::piece_count(b.handle());
}

// A global, because count_release ignores its context pointer. It keeps its value between tests,
// so a test must set it to zero before it counts.
int release_calls = 0;
void count_release(void*) {
    ++release_calls;
}

TEST(netbuf, copy_range_cuts_at_the_end) {
    const netbuf b = pieces_of({"abc", "def", "gh"});
    // The buffer holds eight bytes in pieces of 3, 3 and 2. Offset 2 with length 3 takes "c" from
    // the first piece and "de" from the second. Offset 4 with length 100 is cut to the four bytes
    // left. An offset at or past the end, a zero length and a negative length other than
    // netbuf::whole all give an empty buffer, not an error.
    struct {
        uint32_t offset;
        int32_t length;
        const char* expected;
    } cases[] = {
        {0, netbuf::whole, "abcdefgh"},
        {2, 3, "cde"},
        {4, 100, "efgh"},
        {8, 1, ""},
        {20, 5, ""},
        {0, 0, ""},
        {3, 3, "def"},
        {1, -1, ""},
    };
    for (const auto& c : cases) {
        const netbuf r(fn().copy_range(b.handle(), c.offset, c.length), false);
        EXPECT_EQ(r.to_string(), c.expected) << c.offset << "," << c.length;
    }
}

TEST(netbuf, whole_copy_shares_chunks_and_appends_go_to_new_chunks) {
    netbuf a = pieces_of({"ab", "cd", "ef"});
    netbuf copy(a);
    // The copy has the same three pieces, and the loop compares chunk pointers, so a copy that
    // duplicated the bytes would fail even though its text is right.
    ASSERT_EQ(pieces(copy), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(netbuf_imp::piece_at(a.handle(), i).c, netbuf_imp::piece_at(copy.handle(), i).c);
    a.append_string("XY");
    copy.push_byte('Z');
    // Index 3 is the piece each append opened behind the three shared ones. Were it one chunk for
    // both buffers, 'X' and 'Z' would claim the same byte.
    EXPECT_NE(netbuf_imp::piece_at(a.handle(), 3).c, netbuf_imp::piece_at(copy.handle(), 3).c);
    EXPECT_EQ(a.to_string(), "abcdefXY");
    EXPECT_EQ(copy.to_string(), "abcdefZ");
}

TEST(netbuf, reserve_sizes_and_places_new_chunks) {
    netbuf b;
    // A request for no bytes gives null and leaves the size at 0, so a caller must not write
    // through the result without checking its length first.
    EXPECT_EQ(b.reserve_front(0), nullptr);
    EXPECT_EQ(b.size(), 0u);
    uint8_t* at = b.reserve_front(10);
    ASSERT_EQ(pieces(b), 1u);
    // 128 + 10 / 4 is 130, which no longer fits a 128-byte block, so the 512-byte class is used.
    // The ten bytes sit at its very end, at 512 - 10 = 502, which leaves all the free room in
    // front of them.
    const netbuf_imp::piece p = netbuf_imp::piece_at(b.handle(), 0);
    EXPECT_EQ(p.c->size(), 512); // asked for 128 + 10 / 4 bytes
    EXPECT_EQ(p.offset, 502u);
    EXPECT_EQ(at, p.c->data() + 502);
    // Later front reservations find room before it.
    b.reserve_front(5);
    // The five bytes fit into the 502 free ones, so the piece grows towards the front instead of a
    // second one being added.
    EXPECT_EQ(pieces(b), 1u);
    EXPECT_EQ(b.size(), 15u);
}

TEST(netbuf, the_129th_piece_merges_the_buffer) {
    std::vector<std::string> texts;
    std::string all;
    // Neighbouring pieces hold different letters, so a merge that swapped or repeated two adjacent
    // pieces would show in the text.
    for (int i = 0; i < 128; ++i) {
        texts.push_back(std::string(1, static_cast<char>('a' + i % 26)));
        all += texts.back();
    }
    netbuf b = pieces_of(texts);
    // 128 pieces are still kept apart. The append below brings the 129th, and the whole content
    // then moves into a single piece.
    EXPECT_EQ(pieces(b), 128u);
    netbuf one = pieces_of({"!"});
    b.append(one);
    EXPECT_EQ(pieces(b), 1u);
    EXPECT_EQ(b.to_string(), all + "!");
}

TEST(netbuf, erase_removes_whole_pieces_and_shortens_the_boundary) {
    netbuf b = pieces_of({"abc", "def", "ghi"});
    // Four bytes take all of "abc" and the "d" of "def". The first piece goes away, and the next
    // one only moves its offset to 1; no bytes are copied together.
    b.consume_front(4);
    EXPECT_EQ(pieces(b), 2u);
    EXPECT_EQ(netbuf_imp::piece_at(b.handle(), 0).offset, 1u);
    // "ghi" is cut to "g". The three bytes then left are spread over two pieces, and dropping
    // exactly that many must leave no empty piece behind.
    b.drop_back(2);
    EXPECT_EQ(b.to_string(), "efg");
    b.drop_back(3);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(pieces(b), 0u);
}

TEST(netbuf, wrapped_memory_is_released_once_by_the_last_sharer) {
    release_calls = 0;
    netbuf b;
    // With no bytes to hold, the callback runs before wrap returns. The caller can therefore leave
    // the release to wrap for an empty block too.
    fn().wrap(b.handle(), nullptr, 0, 1, 0, count_release, nullptr, 0);
    EXPECT_EQ(release_calls, 1);

    // Static, since the buffer points into this memory instead of copying it, and it has to last
    // as long as any sharer.
    static char memory[] = "wrapped";
    {
        netbuf owner;
        fn().wrap(owner.handle(), memory, 7, 1, 0, count_release, nullptr, 0);
        // The slice covers "app" inside "wrapped" and shares the wrapped chunk. When owner goes
        // out of scope the count stays at 1, because b still needs the memory; only b.clear()
        // brings it to 2.
        b = netbuf::slice(owner, 2, 3);
        EXPECT_EQ(release_calls, 1);
    }
    EXPECT_EQ(release_calls, 1);
    EXPECT_EQ(b.to_string(), "app");
    b.clear();
    EXPECT_EQ(release_calls, 2);
}

TEST(netbuf, wrap_compacts_an_underused_neighbour) {
    netbuf b = netbuf::from_string("hi"); // two bytes of a 128-byte block
    static char memory[] = "there";
    // A null callback is accepted for memory that needs no release. The last argument is the merge
    // flag; with 0 the five bytes stay a piece of their own, although the block in front had 126
    // bytes to spare.
    fn().wrap(b.handle(), memory, 5, 1, 0, nullptr, nullptr, 0);
    ASSERT_EQ(pieces(b), 2u);
    EXPECT_EQ(netbuf_imp::piece_at(b.handle(), 0).c->size(), 2); // no class below twice its length
    EXPECT_EQ(b.to_string(), "hithere");
}

TEST(netbuf, compare_affix_and_find) {
    const netbuf ab = netbuf::from_string("ab");
    // A buffer that is a prefix of the text sorts before it, and one that extends the text sorts
    // after it. For a differing byte, as in "ab" against "ac", the test relies on the sign alone.
    EXPECT_EQ(fn().compare(ab.handle(), "abc", 3), -1);
    EXPECT_EQ(fn().compare(ab.handle(), "ab", 2), 0);
    EXPECT_EQ(fn().compare(ab.handle(), "a", 1), 1);
    EXPECT_LT(fn().compare(ab.handle(), "ac", 2), 0);

    const netbuf b = pieces_of({"he", "ll", "o"});
    // The second argument picks the end: 0 tests the start, 1 the tail. An empty text matches, and
    // one longer than the buffer does not. "hel" and "llo" both cross a piece boundary, so the
    // comparison has to go on from one piece to the next.
    EXPECT_EQ(fn().has_affix(b.handle(), 0, "", 0), 1);
    EXPECT_EQ(fn().has_affix(b.handle(), 0, "hello!", 6), 0);
    EXPECT_EQ(fn().has_affix(b.handle(), 0, "hel", 3), 1);
    EXPECT_EQ(fn().has_affix(b.handle(), 1, "llo", 3), 1);
    EXPECT_EQ(fn().has_affix(b.handle(), 1, "lo!", 3), 0);
    // The last argument limits how many bytes are searched. The 'o' is at index 4, so a limit of 4
    // looks at indexes 0 to 3 and misses it, while a limit beyond the five bytes does no harm.
    EXPECT_EQ(fn().find_byte(b.handle(), 'o', 100), 4);
    EXPECT_EQ(fn().find_byte(b.handle(), 'o', 4), -1);
    EXPECT_EQ(fn().find_byte(b.handle(), 'z', 100), -1);
}

TEST(netbuf, writable_grants_the_spare_bytes_unless_exact) {
    for (bool exact : {false, true}) {
        netbuf b;
        uint8_t* at = nullptr;
        uint32_t granted = 0;
        b.writable_back(300, &at, &granted, true); // a 512-byte class block
        // Leaves 100 of the 512 bytes in use and 412 free in the same chunk. The second request
        // asks for ten: exact grants just those, otherwise all 412 are granted.
        b.drop_back(200);
        ASSERT_EQ(netbuf_imp::piece_at(b.handle(), 0).c->size(), 512);
        b.writable_back(10, &at, &granted, exact);
        EXPECT_EQ(granted, exact ? 10u : 412u);
        // Granted bytes count towards the size at once, 110 or 512 here, so a caller that fills
        // fewer has to drop the rest.
        EXPECT_EQ(b.size(), 100u + granted);
    }
}

TEST(netbuf, linearize_below_the_size_merges_small_front_pieces) {
    netbuf b = pieces_of({"ab", "cd", "efgh", "ij"});
    uint8_t* at = nullptr;
    uint32_t length = 0;
    // "ab" and "cd" add up to 4, and the third piece reaches the 8 asked for. These three become
    // one piece, while "ij" is beyond the request and stays as it is.
    fn().linearize(b.handle(), &at, &length, 8); // half = 4: "efgh" brings the sum to 8
    EXPECT_EQ(std::string(reinterpret_cast<char*>(at), length), "abcdefgh");
    EXPECT_EQ(pieces(b), 2u);

    // Half of the requested 6 is 3, and the first piece is already longer, so it is handed out in
    // place without a copy.
    netbuf big_first = pieces_of({"abcdef", "g"});
    fn().linearize(big_first.handle(), &at, &length, 6);
    EXPECT_EQ(length, 6u); // longer than half: nothing changes
    EXPECT_EQ(pieces(big_first), 2u);
}

TEST(netbuf, class_operations) {
    netbuf a = netbuf::from_string("abc");
    {
        // A second owner of a's handle, never destroyed: assignment between two
        // holders of one handle must change nothing.
        alignas(netbuf) unsigned char storage[sizeof(netbuf)];
        // Placement new leaves the destructor to be called by hand, and no call follows: it would
        // give up a's handle while a is still in use.
        auto* alias = new (storage) netbuf(a.handle(), false);
        *alias = a;
        EXPECT_EQ(alias->handle(), a.handle());
        EXPECT_EQ(a.to_string(), "abc");
    }
    netbuf moved(netbuf::from_cstr("zz"));
    netbuf taker(std::move(moved));
    moved = a; // a moved-from buffer only takes the shared copy
    EXPECT_EQ(moved.to_string(), "abc");
    EXPECT_EQ(taker.to_string(), "zz");
    EXPECT_EQ(netbuf().to_string(), "");

    std::string tail = ">";
    // Asking for 99 bytes of a three-byte buffer appends all of "abc"; asking for 2 appends "bc".
    // Neither call removes anything from a.
    a.append_tail_to(tail, 99);
    a.append_tail_to(tail, 2);
    EXPECT_EQ(tail, ">abcbc");
    char out[2];
    // Unlike append_tail_to, this removes the bytes it hands out. They arrive in buffer order,
    // "bc" and not "cb".
    a.pop_back_bytes(out, 2);
    EXPECT_EQ(std::string(out, 2), "bc");
    EXPECT_EQ(a.to_string(), "a");
    EXPECT_EQ(moved.to_string(), "abc"); // shared chunks never change under a sharer
}

TEST(block_cache, hands_out_batches_then_nothing_and_reuses_first_in_first_out) {
    // Like the real caches it lives as long as the process: batches are never freed.
    static auto& cache = *new tarq::simple_item_cache<netbuf_imp::cache_mem>(128, 2, 2);
    // The cache was set up with 2 and 2, so four items can be taken. The fifth take gives null
    // instead of growing further, and callers have to expect that.
    std::vector<netbuf_imp::cache_mem*> taken;
    for (int i = 0; i < 4; ++i)
        taken.push_back(cache.take());
    for (auto* m : taken)
        EXPECT_NE(m, nullptr);
    EXPECT_EQ(cache.take(), nullptr);
    EXPECT_EQ(cache.created(), 4u);
    // Item 2 goes back before item 0 and must also come out first. A last-in, first-out list would
    // return them the other way round.
    cache.give_back(taken[2]);
    cache.give_back(taken[0]);
    EXPECT_EQ(cache.take(), taken[2]);
    EXPECT_EQ(cache.take(), taken[0]);
    for (auto* m : taken)
        cache.give_back(m);
    // Equal to the number created: after all the taking and returning, no item is lost or listed
    // twice.
    EXPECT_EQ(cache.free_count(), 4u);
}

TEST(block_cache, small_chunks_come_from_the_class_cache) {
    netbuf_imp::block_cache* cache = netbuf_imp::cache_for_class(0);
    ASSERT_NE(cache, nullptr);
    uint64_t free_while_held = 0;
    {
        netbuf b = netbuf::from_string("x");
        const netbuf_imp::piece p = netbuf_imp::piece_at(b.handle(), 0);
        EXPECT_EQ(p.c->size(), 128);
        EXPECT_EQ(static_cast<netbuf_imp::nchunk*>(p.c)->cache(), cache);
        // Read while the block is held, because earlier tests have already moved the count. Only
        // the difference of one after b is gone means anything.
        free_while_held = cache->free_count();
    }
    EXPECT_EQ(cache->free_count(), free_while_held + 1);
}

// ---- model test ---------------------------------------------------------------

// The same random operations on a netbuf and on a std::string; shared copies
// taken on the way must never change.
class netbuf_model {
  public:
    explicit netbuf_model(uint32_t seed) : rng_(seed) {}

    // Checks the size, the bytes and then each snapshot after every operation, so a failure names
    // the step that caused it and not a later one that happened to notice.
    void run(int steps) {
        for (int i = 0; i < steps; ++i) {
            const int op = pick(0, 11);
            apply(op);
            ASSERT_EQ(b_.size(), s_.size()) << "op " << op << " step " << i;
            ASSERT_EQ(walk(b_), s_) << "op " << op << " step " << i;
            for (const auto& [copy, text] : snapshots_)
                ASSERT_EQ(walk(copy), text) << "step " << i;
        }
        ASSERT_EQ(b_.to_string(), s_);
    }

  private:
    // Both bounds are included. All choices come from the one seeded generator, so a seed repeats
    // the same run as long as the order of the calls to pick is unchanged.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    std::string random_bytes(int max) {
        std::string t(static_cast<std::size_t>(pick(0, max)), '\0');
        for (char& c : t)
            c = static_cast<char>(pick(0, 255));
        return t;
    }

    // Reads piece by piece through the iterator, so the checks in run cover the piece list itself;
    // to_string is compared once more when the run ends.
    static std::string walk(const netbuf& b) {
        std::string out;
        for (netbuf::iterator it(b); it.valid(); it.next()) {
            uint8_t* data = nullptr;
            uint32_t length = 0;
            it.get(&data, &length);
            out.append(reinterpret_cast<char*>(data), length);
        }
        return out;
    }

    // Returns void because the ASSERT macros leave the function with a plain return. They end this
    // call only, not the run around it.
    void apply(int op) {
        const bool at_end = pick(0, 1) == 1;
        switch (op) {
        case 0: { // append bytes
            // Up to 16 bytes often fit into room already there, while up to 5000 may need new
            // chunks.
            const std::string t = random_bytes(pick(0, 1) ? 16 : 5000);
            b_.append_bytes(t.data(), t.size());
            s_ += t;
            break;
        }
        case 1: { // reserve and write at either end
            const std::string t = random_bytes(300);
            // A reservation of zero bytes gives null, which must not reach memcpy.
            if (t.empty()) break;
            uint8_t* at = at_end ? b_.reserve_back(t.size()) : b_.reserve_front(t.size());
            std::memcpy(at, t.data(), t.size());
            s_ = at_end ? s_ + t : t + s_;
            break;
        }
        case 2: { // writable, part used, the rest given back
            // The grant may be larger than n and already counts as content. At the front, the text
            // has to end where the old content starts: with 10 granted and 4 used it goes to at +
            // 6, and the first 6 bytes are consumed again. At the back it starts at the first
            // granted byte and the surplus is dropped from the end.
            uint8_t* at = nullptr;
            uint32_t granted = 0;
            const int n = pick(1, 400);
            fn().writable_ex(b_.handle(), n, at_end, &at, &granted,
                             static_cast<uint8_t>(pick(0, 1)));
            const std::string t = random_bytes(static_cast<int>(granted));
            if (at_end)
                std::memcpy(at, t.data(), t.size());
            else
                std::memcpy(at + (granted - t.size()), t.data(), t.size());
            if (at_end)
                b_.drop_back(granted - t.size());
            else
                b_.consume_front(granted - t.size());
            s_ = at_end ? s_ + t : t + s_;
            break;
        }
        case 3: { // erase either end
            // Up to ten more than the size, so that erasing too much is covered too; it must
            // simply empty the buffer.
            const auto n = static_cast<std::size_t>(pick(0, static_cast<int>(s_.size()) + 10));
            if (at_end)
                b_.drop_back(n);
            else
                b_.consume_front(n);
            if (n >= s_.size())
                s_.clear();
            else
                s_ = at_end ? s_.substr(0, s_.size() - n) : s_.substr(n);
            break;
        }
        case 4: { // copy a range; sometimes keep it as a snapshot, sometimes adopt it
            const auto off = static_cast<std::size_t>(pick(0, static_cast<int>(s_.size()) + 5));
            const auto len = static_cast<std::size_t>(pick(0, static_cast<int>(s_.size()) + 5));
            netbuf r = netbuf::slice(b_, off, len);
            // substr throws for a position past the end, where slice gives an empty buffer, hence
            // the test on off. A length that is too large is cut by both: eight bytes, offset 6,
            // length 5 gives two.
            const std::string expected = off >= s_.size() ? std::string() : s_.substr(off, len);
            ASSERT_EQ(r.to_string(), expected);
            // One time in four the range replaces the buffer. Otherwise it is kept while fewer
            // than eight snapshots exist, so its chunks stay shared during the steps that follow.
            if (pick(0, 3) == 0) {
                b_ = r;
                s_ = expected;
            } else if (snapshots_.size() < 8) {
                snapshots_.emplace_back(std::move(r), expected);
            }
            break;
        }
        case 5: { // move another buffer in at either end
            const std::string t = random_bytes(200);
            netbuf other = netbuf::from_string(t);
            if (at_end)
                b_.splice_back(other);
            else
                b_.splice_front(other);
            // A splice moves the pieces over, so the source must end up empty, even though its
            // bytes are now in use elsewhere.
            ASSERT_TRUE(other.empty());
            s_ = at_end ? s_ + t : t + s_;
            break;
        }
        case 6: { // append a shared copy of itself or of a snapshot
            if (!snapshots_.empty() && pick(0, 1)) {
                const auto& snap = snapshots_[static_cast<std::size_t>(
                    pick(0, static_cast<int>(snapshots_.size()) - 1))];
                fn().append_shared(b_.handle(), snap.first.handle(), at_end);
                s_ = at_end ? s_ + snap.second : snap.second + s_;
            } else {
                // The copy gives append_shared a source with a handle of its own while the
                // target's piece list grows. The text doubles, and the result is the same at
                // either end.
                netbuf self(b_);
                fn().append_shared(b_.handle(), self.handle(), at_end);
                s_ += s_;
            }
            break;
        }
        case 7: { // linearize, whole or with a limit
            uint8_t* at = nullptr;
            uint32_t length = 0;
            // A limit may yield more or fewer bytes than asked for, so only what was really
            // returned is compared, and it must be a prefix of the text.
            fn().linearize(b_.handle(), &at, &length, pick(0, 1) ? netbuf::whole : pick(1, 600));
            ASSERT_LE(length, s_.size());
            if (length) {
                ASSERT_EQ(std::memcmp(at, s_.data(), length), 0);
            }
            break;
        }
        case 8: { // wrap caller memory, with and without the merge flag
            auto* text = new std::string(random_bytes(100));
            // For an empty block wrap would run the callback at once, so the string is deleted
            // here and wrap is left out.
            if (text->empty()) {
                delete text;
                break;
            }
            fn().wrap(
                b_.handle(), text->data(), static_cast<int32_t>(text->size()), at_end, 0,
                [](void* context) { delete static_cast<std::string*>(context); }, text,
                static_cast<uint8_t>(pick(0, 1)));
            s_ = at_end ? s_ + *text : *text + s_;
            break;
        }
        case 9: { // many tiny appends
            for (int k = pick(1, 200); k > 0; --k) {
                const char c = static_cast<char>(pick(0, 255));
                b_.push_byte(static_cast<uint8_t>(c));
                s_.push_back(c);
            }
            break;
        }
        case 10: { // copy out from either end, consuming or not
            // May exceed the content. Then only the first m bytes of out are filled, also when
            // they are taken from the end, and the rest of out is not looked at.
            const int n = pick(0, 300);
            std::string out(static_cast<std::size_t>(n), '\0');
            const bool consume = pick(0, 1);
            fn().copy_out(b_.handle(), out.data(), n, consume, at_end);
            const std::size_t m = std::min<std::size_t>(static_cast<std::size_t>(n), s_.size());
            const std::string expected = at_end ? s_.substr(s_.size() - m) : s_.substr(0, m);
            ASSERT_EQ(out.substr(0, m), expected);
            if (consume) s_ = at_end ? s_.substr(0, s_.size() - m) : s_.substr(m);
            break;
        }
        default: // keep the model bounded
            // Appending the buffer to itself doubles it, so without this limit the text could grow
            // until each step took far too long.
            if (s_.size() > 200000) {
                b_.clear();
                s_.clear();
            }
            // Drops the older half, eight to four for example, which releases shared chunks and
            // makes room for new snapshots. A single one stays, as 1 / 2 is 0.
            snapshots_.erase(snapshots_.begin(), snapshots_.begin() + static_cast<std::ptrdiff_t>(
                                                                          snapshots_.size() / 2));
            break;
        }
    }

    std::mt19937 rng_;
    netbuf b_;
    std::string s_;
    // Each copy with the text it had when it was taken, at most eight of them.
    std::vector<std::pair<netbuf, std::string>> snapshots_;
};

TEST(netbuf, random_operations_match_a_string_model) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        netbuf_model(seed).run(1500);
        // A fatal failure only returns from run, so without this check the remaining seeds would
        // still be tried.
        if (HasFatalFailure()) return;
    }
}

} // namespace
