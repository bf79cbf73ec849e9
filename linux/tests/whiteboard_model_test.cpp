/*
 * Drives the shared whiteboard model with pointer events and a clock set by the test, and compares
 * the drawing calls it makes. recording_whiteboard overrides the drawing hooks to append a line of
 * text to calls, and take() hands over the lines and empties the list, so each check sees only
 * what happened since the last one. Tests set the item list flag before making a board; one test
 * turns it off to cover the older point lists.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/flag/testing/scoped_flag.h"
#include "linux/whiteboard_driver_common.h"

namespace {

const char* const item_list = "2019-03-18 LIB-997 draw missing whiteboard lines";
const char* const marker_fix = "2023-05-18 PELMORA-6281 fix marker placed without mouse click";

std::string text(const vask::Point& p) {
    return std::to_string(p.x) + "," + std::to_string(p.y);
}

// Records the drawing calls; the clock is the test's.
class recording_whiteboard : public vask::whiteboard_driver_common {
  public:
    explicit recording_whiteboard(bool local = false) : whiteboard_driver_common(local) {}

    int64_t now() override { return clock; }
    void set_pointer(const tarq::refc_obj<vask::whiteboard_pointer>&) override {}
    void location(const vask::Rect&) override {}

    // The calls since the last take.
    std::vector<std::string> take() { return std::exchange(calls, {}); }
    void event(uint8_t buttons, int32_t x, int32_t y) { pointer_event(buttons, vask::Point{x, y}); }

    int64_t clock = 1000;
    std::vector<std::string> calls;

  protected:
    void prepare() override { calls.push_back("prepare"); }
    void finalize() override { calls.push_back("finalize"); }
    void clear() override { calls.push_back("clear"); }
    void pointer(const vask::Point& p) override { calls.push_back("pointer " + text(p)); }
    void line(const vask::Point& a, const vask::Point& b) override {
        calls.push_back("line " + text(a) + " " + text(b));
    }
    void hide() override {
        calls.push_back("hide");
        // timer_ belongs to the base class; hide clears it and start_timer sets it, so a drawing
        // after a hide shows the board and starts the timer again.
        timer_ = false;
    }
    void show() override { calls.push_back("show"); }
    void start_timer() override {
        calls.push_back("start_timer");
        timer_ = true;
    }
};

using calls = std::vector<std::string>;

class whiteboard_model_test : public ::testing::Test {
  protected:
    // Declared before board, so the flag is set when the board is built and restored only after
    // the board is gone.
    flag::testing::scoped_flag items{item_list, true};
    recording_whiteboard board;
};

TEST_F(whiteboard_model_test, ADragDrawsEachNewSegmentOnce) {
    struct step {
        uint8_t buttons;
        int32_t x, y;
        calls expected;
    };
    // A press only records a point, as a segment needs two; each later event of the drag draws
    // just the newest segment.
    const std::vector<step> steps = {
        {0x1, 10, 10, {}},
        {0x1, 20, 10, {"show", "start_timer", "prepare", "line 10,10 20,10", "finalize"}},
        {0x1, 20, 20, {"prepare", "line 20,10 20,20", "finalize"}},
        {0x0, 20, 20, {}},
        // A second drag joins the same line item; the gap is not drawn.
        {0x1, 50, 50, {}},
        {0x1, 60, 50, {"prepare", "line 50,50 60,50", "finalize"}},
    };
    for (const step& s : steps) {
        board.event(s.buttons, s.x, s.y);
        EXPECT_EQ(board.take(), s.expected) << int(s.buttons) << " at " << s.x << "," << s.y;
    }
    // The shared item is as new as its newest segment: nothing expires yet.
    board.clock += 8;
    // Segment at 1008, expiry at 1013: 13 seconds after the first segments but 5 after the newest,
    // and the whole item stays.
    board.event(0x1, 60, 60);
    board.take();
    board.clock += 5;
    board.expire();
    EXPECT_EQ(board.take(), calls{});
}

TEST(whiteboard_model, MarkersGoWhereTheDrawingButtonsAreReleased) {
    struct sequence {
        bool marker_fix_on;
        std::vector<uint8_t> buttons;
        bool placed;
    };
    // A marker appears when a drawing button goes up while 0x80 stays set. 0x81 then 0x80 releases
    // 0x1; 0x00 then 0x80 releases nothing. Releasing 0x8 counts only with the flag off.
    const std::vector<sequence> table = {
        {true, {0x81, 0x80}, true},  {true, {0x00, 0x80}, false},
        {true, {0x88, 0x80}, false}, // 0x8 is no drawing button
        {false, {0x88, 0x80}, true}, {false, {0x81, 0x80}, true},
    };
    for (const sequence& s : table) {
        flag::testing::scoped_flag items(item_list, true);
        flag::testing::scoped_flag fix(marker_fix, s.marker_fix_on);
        recording_whiteboard board;
        // x is 20 at the second event, so a marker at 20,5 proves that the release position is
        // used, not the press at 10,5.
        int32_t x = 0;
        for (uint8_t b : s.buttons)
            board.event(b, x += 10, 5);
        const calls expected = s.placed ? calls{"show", "start_timer", "prepare",
                                                "pointer " + std::to_string(x) + ",5", "finalize"}
                                        : calls{};
        EXPECT_EQ(board.take(), expected)
            << "fix " << s.marker_fix_on << ", first " << int(s.buttons[0]);
    }
}

TEST_F(whiteboard_model_test, ClearEmptiesHidesAndKeepsTheStrokeGoing) {
    board.event(0x1, 10, 10);
    board.event(0x1, 20, 20);
    board.take();
    board.event(0x41, 0, 0);
    EXPECT_EQ(board.take(), (calls{"hide", "prepare", "clear", "finalize"}));
    // The point of the clear event is not the previous point.
    board.event(0x1, 30, 30);
    EXPECT_EQ(board.take(),
              (calls{"show", "start_timer", "prepare", "line 20,20 30,30", "finalize"}));
}

TEST_F(whiteboard_model_test, ExpiryRemovesStaleItemsFromTheFrontAndRedraws) {
    board.set_timeout(10);
    board.event(0x1, 10, 10);
    board.event(0x1, 20, 10); // line item at 1000
    board.clock = 1005;
    board.event(0x81, 30, 30);
    board.event(0x80, 30, 30); // marker at 1005
    board.take();
    board.clock = 1010;
    board.expire();
    EXPECT_EQ(board.take(), calls{}) << "10 seconds old is not stale";
    board.clock = 1011;
    // The line item is 11 seconds old and goes, the marker is 6 and stays; an item is stale only
    // when older than the 10 of the time-out.
    board.expire();
    EXPECT_EQ(board.take(), (calls{"prepare", "clear", "pointer 30,30", "finalize"}));
    // A clock stepped back by more than the time-out makes the rest stale too.
    board.clock = 990;
    // 990 is 15 before the marker's 1005, more than the time-out of 10.
    board.expire();
    EXPECT_EQ(board.take(), (calls{"prepare", "clear", "finalize"}));
    // Expiring everything does not hide; the next event does.
    board.event(0x0, 1, 1);
    EXPECT_EQ(board.take(), calls{"hide"});
}

TEST_F(whiteboard_model_test, AStaleItemBehindAFreshOneStays) {
    board.set_timeout(10);
    board.event(0x1, 10, 10);
    board.event(0x1, 20, 10); // line item at 1000
    board.clock = 995;        // the clock steps back
    board.event(0x81, 30, 30);
    board.event(0x80, 30, 30); // marker at 995, behind the line item
    board.take();
    board.clock = 1006;
    // The marker is 11 seconds old and the line item 6. Expiry stops at the first fresh item from
    // the front, so neither goes. At 1011 the line item is stale too and one call removes both.
    board.expire();
    EXPECT_EQ(board.take(), calls{}) << "the stale marker waits for the line item before it";
    board.clock = 1011;
    board.expire();
    EXPECT_EQ(board.take(), (calls{"prepare", "clear", "finalize"}));
}

TEST(whiteboard_model, TheLocalWhiteboardKeepsItemsForThirtySeconds) {
    flag::testing::scoped_flag items(item_list, true);
    recording_whiteboard board(true);
    // No effect on a local board: the 30 seconds below hold despite a time-out of 1.
    board.set_timeout(1);
    board.set_local_tool(0x1);
    EXPECT_EQ(board.take(), (calls{"show"}));
    board.event(0x0, 5, 5); // the tool is held: a drag from 0,0
    EXPECT_EQ(board.take(), (calls{"show", "start_timer", "prepare", "line 0,0 5,5", "finalize"}));
    board.clock += 30;
    board.expire();
    EXPECT_EQ(board.take(), calls{});
    board.clock += 1;
    board.expire();
    EXPECT_EQ(board.take(), (calls{"prepare", "clear", "finalize"}));
    board.set_local_tool(0);
    EXPECT_EQ(board.take(), calls{"hide"});

    recording_whiteboard remote(false);
    remote.set_local_tool(0x1);
    EXPECT_EQ(remote.take(), calls{});
}

TEST(whiteboard_model, LegacyPointListsDrawNewestPairsAndExpireMoves) {
    flag::testing::scoped_flag items(item_list, false);
    recording_whiteboard board;
    board.set_timeout(10);
    board.event(0x0, 1, 1); // a plain move: a one-point item, nothing drawn
    EXPECT_EQ(board.take(), (calls{"show", "start_timer"}));
    board.event(0x1, 10, 10);
    EXPECT_EQ(board.take(), calls{});
    board.event(0x1, 20, 10);
    // The older lists draw from the newest point back, so the ends are the other way round than
    // with the item list on.
    EXPECT_EQ(board.take(), (calls{"prepare", "line 20,10 10,10", "finalize"}));
    board.event(0x1, 20, 20);
    EXPECT_EQ(board.take(), (calls{"prepare", "line 20,20 20,10", "finalize"}));
    board.clock += 5;
    board.event(0x0, 30, 30); // the release joins the stroke
    board.take();
    // At 1011 the plain move is 11 seconds old. The stroke also began at 1000 but its newest point
    // is from 1005, so it counts as 6 and stays whole: four points, three lines.
    board.clock += 6;
    board.expire(); // the plain move at 1000 goes; the stroke is redrawn newest pair first
    EXPECT_EQ(board.take(), (calls{"prepare", "clear", "line 30,30 20,20", "line 20,20 20,10",
                                   "line 20,10 10,10", "finalize"}));
}

} // namespace
