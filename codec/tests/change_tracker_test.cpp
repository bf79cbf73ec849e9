/*
 * Checks how change_tracker turns reported changes, moves and lossy sends into updates, how
 * simplify_region reduces a scattered region, and how frame_differ finds changed tiles. The
 * tracker tests feed it regions, advance a fake clock through tick() and compare the resulting
 * regions exactly, so no real time passes. The differ tests compare against a slow pixel-by-pixel
 * reference and one hand-computed tile.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "codec/common/change_tracker.h"
#include "codec/common/frame_differ.h"
#include "codec/testing/test_util.h"

using namespace vask;

namespace {

Region rect_region(int32_t x, int32_t y, int32_t w, int32_t h) {
    return Region(Rect{x, y, w, h});
}

// Takes a by value, so the caller's region is left as it was.
Region minus(Region a, const Region& b) {
    a.subtract(b);
    return a;
}

const Region screen = rect_region(0, 0, 1000, 1000);

// clock is declared before tracker, so the fake time is in force when the tracker is built and
// until after it is destroyed.
class ChangeTracker : public ::testing::Test {
  protected:
    vask_test::fake_clock clock{120000};
    change_tracker tracker;

    // Time moves before the update is taken, so whatever was reported just before is already ms
    // old when the tracker looks at it.
    update_info tick(int64_t ms = 100) {
        clock.advance(ms);
        update_info u;
        tracker.get_update(u, screen);
        return u;
    }
};

} // namespace

TEST_F(ChangeTracker, EmptyMoveChangesNothing) {
    // The offset is not zero, so it is the empty region alone that makes this a non-event.
    tracker.add_copied(Region(), {5, 5});
    EXPECT_FALSE(tracker.copied().has_rects());
    EXPECT_FALSE(tracker.changed().has_rects());
    update_info u;
    EXPECT_FALSE(tracker.get_update(u, screen));
}

TEST_F(ChangeTracker, SuccessiveMovesAddUp) {
    // add_copied takes the destination and the offset. The window starts at x 100 and lands at
    // 110, then at 120; the two offsets of 10 merge into one move of 20. The columns from 110 to
    // 120 belong to the first destination but not the second, so they must be sent as changed.
    const Region window = rect_region(100, 100, 200, 150);
    Region first(window), second(window);
    first.translate(10, 0);
    second.translate(20, 0);
    tracker.add_copied(first, {10, 0});
    tracker.add_copied(second, {10, 0});
    EXPECT_TRUE(tracker.copied().equals(second));
    EXPECT_EQ(tracker.delta(), (Point{20, 0}));
    // The strip the window uncovered is a plain change.
    EXPECT_TRUE(tracker.changed().equals(minus(first, second)));

    const update_info u = tick();
    EXPECT_TRUE(u.copied.equals(second));
    EXPECT_EQ(u.delta, (Point{20, 0}));
}

TEST_F(ChangeTracker, SmallerUnrelatedMoveBecomesAChange) {
    // One update carries a single offset, so two unrelated moves cannot both stay copies. The
    // areas are 160000 and 2500 pixels, and the larger one is kept whichever order they arrive in.
    const Region big = rect_region(0, 0, 400, 400), small = rect_region(600, 600, 50, 50);
    tracker.add_copied(big, {0, 10});
    tracker.add_copied(small, {5, 0});
    EXPECT_TRUE(tracker.copied().equals(big));
    EXPECT_EQ(tracker.delta(), (Point{0, 10}));
    EXPECT_TRUE(tracker.changed().equals(small));

    // A larger one takes over; the old move is then a plain change.
    change_tracker other;
    other.add_copied(small, {5, 0});
    other.add_copied(big, {0, 10});
    EXPECT_TRUE(other.copied().equals(big));
    EXPECT_TRUE(other.changed().equals(small));
}

TEST_F(ChangeTracker, StaleSourcePixelsStayChangedAtTheDestination) {
    tracker.add_changed(rect_region(10, 10, 5, 5));
    // The destination at x 100 with offset 100 has its source at x 0 to 50, which contains the
    // changed square at (10, 10). The copy would carry those outdated pixels to (110, 10), so that
    // square has to be changed too.
    tracker.add_copied(rect_region(100, 0, 50, 50), {100, 0});
    Region expected = rect_region(10, 10, 5, 5);
    expected.add_rect({110, 10, 5, 5});
    EXPECT_TRUE(tracker.changed().equals(expected));

    // What is changed is never also copied.
    const update_info u = tick();
    // Subtracting from u.copied what is left of it outside u.changed gives the intersection of the
    // two, which must be empty.
    EXPECT_FALSE(minus(u.copied, minus(u.copied, u.changed)).has_rects());
}

TEST_F(ChangeTracker, LossyAreaIsRefreshedOnlyAfterStayingStill) {
    const Region area = rect_region(0, 0, 64, 64);
    // The area keeps changing and keeps going out lossy for a while.
    for (int i = 0; i < 20; ++i) {
        tracker.add_changed(area);
        const update_info u = tick();
        EXPECT_TRUE(u.changed.equals(area));
        EXPECT_FALSE(u.refresh.has_rects()) << i;
        sent_regions sent;
        // Reports the whole update as sent lossy, which is what makes the area a candidate for a
        // later refresh.
        sent.lossy_unmarked = u.changed;
        EXPECT_TRUE(tracker.record_sent(sent).equals(area));
        EXPECT_TRUE(tracker.lossy().equals(area));
    }
    // Once still: no refresh while the last change is within 1,200 ms.
    int64_t still = 0;
    update_info u;
    // The last change was reported 100 ms before the last tick of the loop above, so its age here
    // is still + 100. The checks accept a refresh at still = 1200, 1300 or 1400. The 5000 ms limit
    // ends the loop if none comes, and the next check then fails.
    do {
        u = tick();
        still += 100;
        if (!u.refresh.has_rects()) {
            EXPECT_LE(still, 1300);
        }
    } while (!u.refresh.has_rects() && still < 5000);
    EXPECT_TRUE(u.refresh.equals(area));
    EXPECT_GT(still, 1100);
    EXPECT_FALSE(u.changed.has_rects());
}

TEST_F(ChangeTracker, LossyRecordsEndAsIdleOrOverdrawn) {
    // The areas do not touch, so two separate records are expected, and finishing a must leave b's
    // alone.
    const Region a = rect_region(0, 0, 32, 32), b = rect_region(100, 0, 32, 32);
    sent_regions first;
    first.lossy_unmarked = a;
    tracker.record_sent(first);
    sent_regions second;
    second.lossy_unmarked = b;
    tracker.record_sent(second);
    ASSERT_EQ(tracker.lossy_records().size(), 2u);

    // Half of a is sent again without loss: not idle yet.
    sent_regions half;
    half.lossy_back = rect_region(0, 0, 16, 32);
    // record_sent also writes to its argument: idle is filled in with the areas whose records have
    // just been completed.
    tracker.record_sent(half);
    EXPECT_FALSE(half.idle.has_rects());
    ASSERT_EQ(tracker.lossy_records().size(), 2u);

    // The rest of a: its record moves to idle and goes.
    sent_regions rest;
    rest.lossy_back = rect_region(16, 0, 16, 32);
    tracker.record_sent(rest);
    // idle holds all 32 columns of a, not just the 16 sent last, because the record is reported
    // whole.
    EXPECT_TRUE(rest.idle.equals(a));
    ASSERT_EQ(tracker.lossy_records().size(), 1u);

    // b is overdrawn in final form: the record goes without adding to idle.
    sent_regions over;
    over.lossy_marked = b;
    tracker.record_sent(over);
    EXPECT_FALSE(over.idle.has_rects());
    EXPECT_TRUE(tracker.lossy_records().empty());
    EXPECT_FALSE(tracker.lossy().has_rects());
}

TEST_F(ChangeTracker, LossyPixelsMoveWithTheBlock) {
    sent_regions sent;
    sent.lossy_unmarked = rect_region(0, 0, 10, 10);
    tracker.record_sent(sent);
    // The source is the lossy square at x 0. After the tick the lossy area is at the destination
    // alone, so a later refresh would go where the pixels now are.
    tracker.add_copied(rect_region(50, 0, 10, 10), {50, 0});
    tick();
    EXPECT_TRUE(tracker.lossy().equals(rect_region(50, 0, 10, 10)));
}

TEST_F(ChangeTracker, ResetEmptiesEverything) {
    tracker.add_changed(rect_region(0, 0, 5, 5));
    tracker.add_copied(rect_region(10, 10, 5, 5), {1, 1});
    sent_regions sent;
    sent.lossy_unmarked = rect_region(20, 20, 5, 5);
    tracker.record_sent(sent);
    tracker.reset();
    EXPECT_FALSE(tracker.changed().has_rects());
    EXPECT_FALSE(tracker.copied().has_rects());
    EXPECT_FALSE(tracker.lossy().has_rects());
    EXPECT_TRUE(tracker.lossy_records().empty());
    // reset() keeps the last offset; with copied() empty there is no area for it to apply to.
    EXPECT_EQ(tracker.delta(), (Point{1, 1}));
}

TEST(Simplify, ManySmallChangesSnapToTheGrid) {
    Region scattered;
    // Gives eight separate 2 x 2 squares, from (1, 2) to (92, 9), spread over three heights.
    for (int i = 0; i < 8; ++i)
        scattered.add_rect({i * 13 + 1, (i % 3) * 7 + 2, 2, 2});
    Region simplified(scattered);
    simplify_region(simplified);
    // The simplified region may grow but must not lose a changed pixel, must stay inside the
    // original bounding rectangle and must need fewer rectangles.
    EXPECT_FALSE(minus(scattered, simplified).has_rects());
    EXPECT_FALSE(minus(simplified, Region(scattered.bounding_rect())).has_rects());
    EXPECT_LT(simplified.num_rects(), scattered.num_rects());

    // Two rectangles are too few to be worth merging, so the region has to come back unchanged.
    Region few(Rect{0, 0, 3, 3});
    few.add_rect({50, 50, 3, 3});
    Region kept(few);
    simplify_region(kept);
    EXPECT_TRUE(kept.equals(few));
}

namespace {

// One tile at a time, pixel by pixel.
Region naive_diff(const uint8_t* a, const uint8_t* b, int w, int h, int bytes_pp,
                  std::size_t stride) {
    Region out;
    for (int ty = 0; ty < h; ty += 16)
        for (int tx = 0; tx < w; tx += 16) {
            // Tiles at the right and bottom edges are cut to the frame: a width of 37 gives tiles
            // of 16, 16 and 5.
            const int tw = std::min(16, w - tx), th = std::min(16, h - ty);
            bool differs = false;
            // Visits w pixels per row and skips the padding up to stride, so differences there do
            // not count.
            for (int y = ty; y < ty + th; ++y)
                for (int x = tx; x < tx + tw; ++x)
                    differs |= std::memcmp(a + y * stride + x * bytes_pp,
                                           b + y * stride + x * bytes_pp, bytes_pp) != 0;
            if (differs) out.add_rect({tx, ty, tw, th});
        }
    return out;
}

} // namespace

TEST(FrameDiffer, MatchesANaivePixelComparison) {
    std::mt19937 rng(99);
    struct layout {
        int w, h, bpp, padding;
    };
    // The layouts cover partial tiles, row padding, three pixel sizes and a single pixel. For 37 x
    // 53 at 32 bits with 12 bytes of padding, the stride is 37 x 4 + 12 = 160.
    const layout layouts[] = {
        {100, 100, 32, 0}, {37, 53, 32, 12}, {64, 48, 16, 0}, {17, 5, 8, 3}, {1, 1, 32, 0}};
    for (const layout& l : layouts) {
        const int bytes_pp = l.bpp / 8;
        const std::size_t stride = static_cast<std::size_t>(l.w) * bytes_pp + l.padding;
        std::vector<uint8_t> old_frame(stride * l.h), new_frame;
        for (auto& byte : old_frame)
            byte = static_cast<uint8_t>(rng());
        frame_differ differ;
        differ.init({l.w, l.h}, l.bpp, static_cast<uint32_t>(stride));
        // The same differ is used for all the counts, so changed() must describe the latest
        // comparison without leftovers from the one before.
        for (int changes : {0, 1, 3, 40, 400}) {
            new_frame = old_frame;
            // A flip may land in the padding, or hit a byte twice and restore it, so the expected
            // tiles come from the reference and not from the number of flips.
            for (int i = 0; i < changes; ++i)
                new_frame[rng() % new_frame.size()] ^= 0x5A;
            differ.compare(new_frame.data(), old_frame.data());
            EXPECT_TRUE(differ.changed().equals(
                naive_diff(new_frame.data(), old_frame.data(), l.w, l.h, bytes_pp, stride)))
                << l.w << "x" << l.h << " changes " << changes;
        }
    }
}

TEST(FrameDiffer, LastRowByteMarksOneTile) {
    std::vector<uint8_t> a(100 * 100 * 4, 0), b(a);
    frame_differ differ;
    differ.init({100, 100}, 32, 400);
    differ.compare(a.data(), b.data());
    EXPECT_FALSE(differ.changed().has_rects());
    // This is the third byte of the last pixel, offset 39998 of 40000. Since 100 = 6 x 16 + 4, the
    // last tile starts at 96 and measures 4 x 4.
    b[99 * 400 + 99 * 4 + 2] = 1;
    differ.compare(a.data(), b.data());
    EXPECT_TRUE(differ.changed().equals(rect_region(96, 96, 4, 4)));
}
