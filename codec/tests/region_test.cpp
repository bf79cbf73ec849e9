/*
 * Checks the region code against pixman and against fixed results. The differential tests feed the
 * same random rectangles to both engines, then compare box lists and extents after each operation,
 * so the boxes must match in order and banding and not just in the area covered. The later tests
 * pin down what pixman cannot show: storage capacity, empty and negative rectangles, output order
 * and the point and monitor helpers. Boxes exclude their right and bottom edges throughout.
 */
#include <gtest/gtest.h>
#include <pixman.h>

#include <random>

#include "codec/common/monitor_layout.h"
#include "codec/common/region.h"
#include "foundation/base/exception.h"

using namespace vask;

namespace {

// Gives both engines' boxes one comparable form. Order is kept, so two regions that cover the same
// area with differently cut boxes do not compare equal.
std::vector<box64> boxes_of(const region_data& d) {
    return std::vector<box64>(d.rects, d.rects + d.num_rects);
}

std::vector<box64> boxes_of(pixman_region32_t* r) {
    int n = 0;
    const pixman_box32_t* b = pixman_region32_rectangles(r, &n);
    std::vector<box64> out;
    for (int i = 0; i < n; ++i)
        out.push_back({b[i].x1, b[i].y1, b[i].x2, b[i].y2});
    return out;
}

box64 extents_of(pixman_region32_t* r) {
    // An empty pixman region can keep nonzero coordinates in its extents, while ours must be all
    // zero. Returning a zero box makes the two comparable.
    if (!pixman_region32_not_empty(r)) return {};
    const pixman_box32_t* e = pixman_region32_extents(r);
    return {e->x1, e->y1, e->x2, e->y2};
}

// The same random set in both engines.
struct twin {
    Region ours;
    pixman_region32_t theirs;

    twin() { pixman_region32_init(&theirs); }
    ~twin() { pixman_region32_fini(&theirs); }
    // The destructor frees pixman's storage, so a member-wise copy would free it twice.
    twin(const twin&) = delete;

    void add(const Rect& r) {
        ours.add_rect(r);
        // pixman takes unsigned sizes, and a negative width or height would turn into a huge one.
        // Callers must pass sizes of zero or more; fill_random starts at 1.
        pixman_region32_union_rect(&theirs, &theirs, r.x, r.y, static_cast<unsigned>(r.w),
                                   static_cast<unsigned>(r.h));
    }
};

void fill_random(twin& t, std::mt19937& rng, int count, int span) {
    // Rectangles may start left of or above zero, so negative coordinates are covered as well. A
    // small span with many rectangles gives heavy overlap, a large one more separate boxes.
    std::uniform_int_distribution<int> pos(-span / 4, span), size(1, span / 3);
    for (int i = 0; i < count; ++i)
        t.add({pos(rng), pos(rng), size(rng), size(rng)});
}

void expect_same(const region_data& ours, pixman_region32_t* theirs) {
    // The ASSERT leaves only this helper, not the calling test: extents are skipped when the boxes
    // differ, and the caller carries on.
    ASSERT_EQ(boxes_of(ours), boxes_of(theirs));
    EXPECT_EQ(ours.extents, extents_of(theirs));
}

using our_op = int (*)(const region_data*, const region_data*, region_data*);
using pixman_op = pixman_bool_t (*)(pixman_region32_t*, const pixman_region32_t*,
                                    const pixman_region32_t*);

// Pairs two functions with the same meaning but different argument order: ours take the
// destination last, pixman's take it first.
struct op_case {
    const char* name;
    our_op ours;
    pixman_op theirs;
};

const op_case ops[] = {
    {"union", region_union, pixman_region32_union},
    {"intersect", region_intersect, pixman_region32_intersect},
    {"subtract", region_subtract, pixman_region32_subtract},
};

// Narrows the coordinates to 32 bits, so it suits only boxes whose edges and sizes fit there, as
// those built from the small random rectangles do.
Rect rect_of(const box64& b) {
    return {static_cast<int32_t>(b.x1), static_cast<int32_t>(b.y1),
            static_cast<int32_t>(b.x2 - b.x1), static_cast<int32_t>(b.y2 - b.y1)};
}

} // namespace

TEST(RegionDifferential, OperationsMatchPixmanBoxForBox) {
    std::mt19937 rng(20240611);
    int64_t most_boxes = 0;
    for (int round = 0; round < 300; ++round) {
        const int span = round % 3 == 0 ? 40 : 400;
        twin a, b;
        // The counts cycle with periods 23 and 17, which share no factor, so no pair of counts
        // comes up twice within the 300 rounds.
        fill_random(a, rng, 1 + round % 23, span);
        fill_random(b, rng, 1 + round % 17, span);
        expect_same(a.ours.data(), &a.theirs);
        expect_same(b.ours.data(), &b.theirs);
        most_boxes = std::max(most_boxes, a.ours.num_rects());
        for (const op_case& op : ops) {
            SCOPED_TRACE(::testing::Message() << op.name << " round " << round);
            pixman_region32_t want;
            pixman_region32_init(&want);
            // The expected result is computed once from the untouched sources and serves all three
            // destination forms below.
            op.theirs(&want, &a.theirs, &b.theirs);

            // Into a separate destination, into the first source, into the second.
            region_data apart;
            region_init(&apart);
            op.ours(&a.ours.data(), &b.ours.data(), &apart);
            expect_same(apart, &want);
            region_free(&apart);

            Region first(a.ours), second(b.ours);
            // The raw functions need a writable region_data and data() returns a const one. The
            // cast is valid because the copies themselves are not const. Working on copies keeps a
            // and b intact for the next operation.
            auto& f = const_cast<region_data&>(first.data());
            auto& s = const_cast<region_data&>(second.data());
            op.ours(&f, &s, &f);
            expect_same(f, &want);
            Region first2(a.ours), second2(b.ours);
            auto& f2 = const_cast<region_data&>(first2.data());
            auto& s2 = const_cast<region_data&>(second2.data());
            // Writing into the second source matters most for subtract, where the operands cannot
            // be exchanged: s2 must end up as a minus b although it held b.
            op.ours(&f2, &s2, &s2);
            expect_same(s2, &want);
            pixman_region32_fini(&want);
        }
        // The class's own operations are the in-place forms.
        Region u(a.ours), i(a.ours), d(a.ours);
        u.add_region(b.ours);
        i.intersect(b.ours);
        d.subtract(b.ours);
        pixman_region32_t pu, pi, pd;
        pixman_region32_init(&pu);
        pixman_region32_init(&pi);
        pixman_region32_init(&pd);
        pixman_region32_union(&pu, &a.theirs, &b.theirs);
        pixman_region32_intersect(&pi, &a.theirs, &b.theirs);
        pixman_region32_subtract(&pd, &a.theirs, &b.theirs);
        expect_same(u.data(), &pu);
        expect_same(i.data(), &pi);
        expect_same(d.data(), &pd);
        pixman_region32_fini(&pu);
        pixman_region32_fini(&pi);
        pixman_region32_fini(&pd);
    }
    // Without this, a change to the generator settings could leave only simple regions and the
    // comparison would prove little.
    EXPECT_GT(most_boxes, 40); // the inputs are not trivial
}

TEST(RegionDifferential, RectInMatchesPixman) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pos(-20, 120), size(1, 60);
    for (int round = 0; round < 200; ++round) {
        twin t;
        fill_random(t, rng, 1 + round % 13, 100);
        for (int k = 0; k < 50; ++k) {
            const Rect r{pos(rng), pos(rng), size(rng), size(rng)};
            // pixman takes corner coordinates with an exclusive end, so width and height are added
            // to the origin.
            pixman_box32_t box{r.x, r.y, r.x + r.w, r.y + r.h};
            const int want = static_cast<int>(pixman_region32_contains_rectangle(&t.theirs, &box));
            // The results are compared as plain numbers, so rect_out, rect_in and rect_part must
            // keep the same values as pixman's overlap constants.
            EXPECT_EQ(region_rect_in(&t.ours.data(), r.x, r.y, r.w, r.h), want);
            EXPECT_EQ(t.ours.intersects_rect(r), want != PIXMAN_REGION_OUT);
        }
        // Rectangles made of the set's own boxes are wholly in.
        for (const box64& b : boxes_of(t.ours.data())) {
            const Rect r = rect_of(b);
            EXPECT_EQ(region_rect_in(&t.ours.data(), r.x, r.y, r.w, r.h), rect_in);
        }
    }
}

TEST(RegionBands, EdgeCases) {
    auto region_of = [](std::initializer_list<Rect> rects) {
        Region r;
        for (const Rect& x : rects)
            r.add_rect(x);
        return r;
    };
    // Neighbours in one band join into a single box, and so do stacked bands with identical spans.
    // A lower band just one pixel wider, 11 against 10, must remain separate.
    EXPECT_EQ(boxes_of(region_of({{0, 0, 10, 10}, {10, 0, 10, 10}}).data()),
              (std::vector<box64>{{0, 0, 20, 10}}));
    EXPECT_EQ(boxes_of(region_of({{0, 0, 10, 10}, {0, 10, 10, 10}}).data()),
              (std::vector<box64>{{0, 0, 10, 20}}));
    EXPECT_EQ(region_of({{0, 0, 10, 10}, {0, 10, 11, 10}}).num_rects(), 2);

    Region hole(Rect{0, 0, 10, 10});
    // Cutting a hole leaves three bands: the full width above, a left and a right piece beside the
    // hole for y 2 to 4, and the full width below.
    hole.subtract(Region(Rect{2, 2, 2, 2}));
    EXPECT_EQ(boxes_of(hole.data()),
              (std::vector<box64>{{0, 0, 10, 2}, {0, 2, 2, 4}, {4, 2, 10, 4}, {0, 4, 10, 10}}));

    Region touching(Rect{0, 0, 10, 10});
    // The first box ends at x = 10, exclusive, just where the second starts, so they share no
    // pixel. The empty result must also have its extents reset to zero.
    touching.intersect(Region(Rect{10, 0, 5, 5}));
    EXPECT_FALSE(touching.has_rects());
    EXPECT_EQ(touching.data().extents, box64{});

    const Region m = region_of({{0, 0, 10, 10}, {5, 20, 10, 10}});
    Region copy(m);
    copy.subtract(Region(Rect{100, 100, 5, 5}));
    EXPECT_TRUE(copy.equals(m));
    EXPECT_EQ(copy.data().extents, m.data().extents);

    const Region gap = region_of({{0, 0, 10, 10}, {20, 0, 10, 10}});
    // The query spans x 5 to 25, touching both boxes and the gap from 10 to 20, hence partly in.
    // The third query fills exactly that gap and the fourth lies directly below the first box.
    EXPECT_EQ(region_rect_in(&gap.data(), 5, 2, 20, 5), rect_part);
    EXPECT_EQ(region_rect_in(&gap.data(), 1, 1, 5, 5), rect_in);
    EXPECT_EQ(region_rect_in(&gap.data(), 10, 0, 10, 10), rect_out);
    EXPECT_EQ(region_rect_in(&gap.data(), 0, 10, 10, 10), rect_out);
}

TEST(RegionBands, StorageGrowsAndTrims) {
    const Region two_bands = [] {
        Region r(Rect{0, 0, 10, 10});
        r.add_rect({0, 10, 20, 10});
        return r;
    }();
    ASSERT_EQ(two_bands.num_rects(), 2);
    // Fills the missing corner of the first band. Both bands then span x 0 to 20 and merge into
    // one box.
    const Region piece(Rect{10, 0, 10, 10});

    region_data apart;
    region_init(&apart);
    region_union(&two_bands.data(), &piece.data(), &apart);
    EXPECT_EQ(boxes_of(apart), (std::vector<box64>{{0, 0, 20, 20}}));
    EXPECT_EQ(apart.size, 1); // built in 8, trimmed to the one box
    region_free(&apart);

    Region in_place(two_bands);
    in_place.add_region(piece);
    EXPECT_EQ(boxes_of(in_place.data()), (std::vector<box64>{{0, 0, 20, 20}}));
    // A union into its own source keeps the capacity of 4 for the one remaining box, unlike the
    // separate destination above, which was trimmed.
    EXPECT_EQ(in_place.data().size, 4);

    Region apart_boxes(Rect{0, 0, 10, 10});
    apart_boxes.add_rect({20, 20, 10, 10});
    // The rectangle lies within the region's overall extents but hits neither box, so a test of
    // the extents alone cannot settle it. The emptied region keeps its storage.
    apart_boxes.intersect(Region(Rect{20, 0, 10, 10}));
    EXPECT_FALSE(apart_boxes.has_rects());
    EXPECT_EQ(apart_boxes.data().size, 4);

    // Growth by four: a staircase of 100 bands.
    Region stairs;
    // Each step is one row down and two columns right, so no two boxes can merge and the count
    // equals the number of additions.
    for (int i = 0; i < 100; ++i)
        stairs.add_rect({i * 2, i, 1, 1});
    EXPECT_EQ(stairs.num_rects(), 100);
    EXPECT_GE(stairs.data().size, 101);
}

TEST(RegionClass, RectanglesAndQueries) {
    EXPECT_FALSE(Region(Rect{0, 0, -1, 5}).has_rects());
    // A zero-area rectangle never becomes a box, so get_rects has nothing to divide by.
    const Region zero_width(Rect{3, 3, 0, 5});
    EXPECT_FALSE(zero_width.has_rects());
    // Starts with an entry so that the test can tell a cleared list from one left alone: get_rects
    // empties it even when it returns false.
    std::vector<Rect> out{{1, 1, 1, 1}};
    EXPECT_FALSE(zero_width.get_rects(out, true, true));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(zero_width.intersects_rect({0, 0, 10, 10}));

    EXPECT_EQ(Region().bounding_rect(), (Rect{0, 0, 0, 0}));
    Region r(Rect{5, 5, 10, 10});
    EXPECT_EQ(r.bounding_rect(), (Rect{5, 5, 10, 10}));
    // Intersecting with a rectangle of negative width empties the region instead of leaving it
    // unchanged.
    r.intersect_rect({0, 0, -1, 3});
    EXPECT_FALSE(r.has_rects());

    EXPECT_TRUE(Region().equals(Region()));
    Region halves(Rect{0, 0, 5, 10});
    halves.add_rect({5, 0, 5, 10});
    EXPECT_TRUE(halves.equals(Region(Rect{0, 0, 10, 10})));
    // Pixel (10, 10) is just outside the exclusive corner, while the next rectangle shares the
    // single pixel (9, 9). A negative width intersects nothing.
    EXPECT_FALSE(Region(Rect{0, 0, 10, 10}).intersects_rect({10, 10, 1, 1}));
    EXPECT_TRUE(Region(Rect{0, 0, 10, 10}).intersects_rect({9, 9, 5, 5}));
    EXPECT_FALSE(Region(Rect{0, 0, 10, 10}).intersects_rect({2, 2, -1, 1}));

    Region moved(Rect{0, 0, 4, 4});
    moved.translate(-10, 7);
    EXPECT_EQ(moved.bounding_rect(), (Rect{-10, 7, 4, 4}));

    Region a(Rect{1, 1, 1, 1}), b(Rect{9, 9, 2, 2});
    a.swap(b);
    EXPECT_EQ(a.bounding_rect(), (Rect{9, 9, 2, 2}));
    Region taken(std::move(a));
    EXPECT_EQ(taken.bounding_rect(), (Rect{9, 9, 2, 2}));
    a.add_rect({0, 0, 3, 3}); // a moved-from region is empty and usable
    EXPECT_EQ(a.bounding_rect(), (Rect{0, 0, 3, 3}));
    b.clear();
    EXPECT_FALSE(b.has_rects());
}

TEST(RegionClass, GetRectsOrdersAndStrips) {
    Region r(Rect{0, 0, 10, 10});
    r.add_rect({20, 0, 10, 10});
    r.add_rect({0, 20, 5, 5});
    struct order_case {
        bool ltr, ttb;
        std::vector<Rect> expected;
    };
    // ltr reverses the boxes within a band and ttb reverses the order of the bands; the two are
    // independent. With ltr set and ttb clear, the lower band comes first but its upper neighbour
    // still runs left to right.
    const order_case cases[] = {
        {true, true, {{0, 0, 10, 10}, {20, 0, 10, 10}, {0, 20, 5, 5}}},
        {false, true, {{20, 0, 10, 10}, {0, 0, 10, 10}, {0, 20, 5, 5}}},
        {true, false, {{0, 20, 5, 5}, {0, 0, 10, 10}, {20, 0, 10, 10}}},
        {false, false, {{0, 20, 5, 5}, {20, 0, 10, 10}, {0, 0, 10, 10}}},
    };
    for (const order_case& c : cases) {
        std::vector<Rect> out;
        EXPECT_TRUE(r.get_rects(out, c.ltr, c.ttb));
        EXPECT_EQ(out, c.expected) << c.ltr << c.ttb;
    }
    std::vector<Rect> strips;
    // The last argument limits the area of a strip: 100 / 10 columns = 10 rows, so 25 rows become
    // 10, 10 and 5.
    Region(Rect{0, 0, 10, 25}).get_rects(strips, true, true, 100);
    EXPECT_EQ(strips, (std::vector<Rect>{{0, 0, 10, 10}, {0, 10, 10, 10}, {0, 20, 10, 5}}));
}

TEST(RegionClass, PointsAndMonitors) {
    // Points count as inside on the right and bottom edges too, unlike in the box tests, where 10
    // would already be outside.
    EXPECT_TRUE(rect_contains_point({0, 0, 10, 10}, {10, 10}));
    EXPECT_FALSE(rect_contains_point({0, 0, 10, 10}, {11, 10}));
    EXPECT_EQ(point_add({1, 2}, {3, -5}), (Point{4, -3}));
    // The sum wraps around in 32 bits: INT32_MAX + 1 comes out as INT32_MIN.
    EXPECT_EQ(point_add({INT32_MAX, 0}, {1, 0}), (Point{INT32_MIN, 0}));
    EXPECT_TRUE(point_non_negative({0, 0}));
    EXPECT_FALSE(point_non_negative({0, -1}));

    // The third monitor has a negative width and is ignored although it is marked 1; counted, it
    // would pull the origin to -5. The other two reach 1920 + 1280 = 3200 across and 1080 down. If
    // none is marked, the selected box is all zero.
    const std::vector<monitor_record> monitors = {
        {{0, 0, 1920, 1080}, 0}, {{1920, 0, 1280, 1024}, 1}, {{-5, -5, -1, 3}, 1}};
    EXPECT_EQ(monitors_bounding_rect(monitors), (Rect{0, 0, 3200, 1080}));
    EXPECT_EQ(selected_monitors_bounding_rect(monitors), (Rect{1920, 0, 1280, 1024}));
    EXPECT_EQ(selected_monitors_bounding_rect({{{0, 0, 10, 10}, 0}}), (Rect{0, 0, 0, 0}));
    EXPECT_EQ(monitors_bounding_rect({}), (Rect{0, 0, 0, 0}));
}
