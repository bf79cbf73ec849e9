// GoogleTest first: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "codec/common/debug.h"
#include "foundation/flag/testing/scoped_flag.h"
#include "foundation/log/log.h"
#include "foundation/testing/eventually.h"
#include "linux/clipboard_driver_factory.h"
#include "linux/testing/x_test_util.h"
#include "linux/testing/xvfb_server.h"
#include "linux/x11_clipboard.h"

namespace {

// Key of the flag that picks the driver under test: true runs x11_clipboard, false lnx_clip_impl.
const char* const reimplemented = "2019-12-14 LIB-1064 reimplement linux clipboard driver";

// The log lines of the whole run; installed once, before any driver thread.
std::mutex log_lock;
// Guarded by log_lock, as a driver's thread may add a line while a test searches.
std::vector<std::string> log_lines;

int32_t keep_line(const char* text, std::size_t length) {
    std::lock_guard guard(log_lock);
    log_lines.emplace_back(text, length);
    return 0;
}

bool logged_containing(const std::string& part) {
    std::lock_guard guard(log_lock);
    return std::any_of(log_lines.begin(), log_lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// A file holding the text, for the peers that read their input from one.
class text_file {
  public:
    // mkstemp creates the file and writes its real name over the XXXXXX. The descriptor is closed
    // at once because the stream opens the file again by name.
    explicit text_file(const std::string& text) {
        char name[] = "/tmp/clipboard_test_XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        path = name;
        // The temporary stream is flushed and closed at the end of this statement, so a peer
        // started afterwards reads the whole text.
        std::ofstream(path, std::ios::binary) << text;
    }
    ~text_file() { unlink(path.c_str()); }
    std::string path;
};

// A plain requestor: asks the selection's owner for one target, as ICCCM
// clients do, and reports the reply.
struct conversion {
    bool refused = false;
    Atom type = None;
    std::string bytes;
    // Items of format 32. Xlib hands each over as a long, which takes 8 bytes on 64-bit Linux
    // although it carries 32 bits.
    std::vector<long> longs;
};

// Has a connection of its own and a window that is never mapped, there just to receive replies.
// convert needs a display that did open.
class requestor {
  public:
    requestor() : display(XOpenDisplay(nullptr)) {
        if (display)
            window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    }
    // Closing the connection also destroys the window; one left behind would upset the later test
    // that counts the root's children.
    ~requestor() {
        if (display) XCloseDisplay(display);
    }
    Atom atom(const char* name) { return XInternAtom(display, name, False); }

    // Gives nothing when no answer comes within 5 s, and refused when the reply names no property.
    // With no owner at all the X server sends that refusal itself, so refused alone doesn't prove
    // that a driver answered.
    std::optional<conversion> convert(const char* selection, const char* target) {
        const Atom property = atom("REQUESTOR_DATA");
        XConvertSelection(display, atom(selection), atom(target), property, window, CurrentTime);
        XFlush(display);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        XEvent event;
        // The check doesn't block, and the poll sleeps 50 ms at most, so the deadline is tested
        // even if nothing arrives.
        while (!XCheckTypedWindowEvent(display, window, SelectionNotify, &event)) {
            if (std::chrono::steady_clock::now() > end) return std::nullopt;
            pollfd p{ConnectionNumber(display), POLLIN, 0};
            poll(&p, 1, 50);
        }
        conversion result;
        result.refused = event.xselection.property == None;
        if (result.refused) return result;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // The length counts 32-bit units: 1 << 20 of them allow 4 MiB in one read. Passing True
        // deletes the property once it is read to its end, so the next conversion doesn't find old
        // data.
        XGetWindowProperty(display, window, property, 0, 1 << 20, True, AnyPropertyType,
                           &result.type, &format, &items, &after, &data);
        // The format decides which field is filled: text comes in 8-bit items, atoms and integers
        // in 32-bit ones.
        if (format == 8) result.bytes.assign(reinterpret_cast<char*>(data), items);
        if (format == 32)
            result.longs.assign(reinterpret_cast<long*>(data),
                                reinterpret_cast<long*>(data) + items);
        if (data) XFree(data);
        return result;
    }

    Display* display;
    Window window = 0;
};

class clipboard_test : public ::testing::TestWithParam<bool> {
  protected:
    // Runs once per suite, and the two aliases further down make three suites of this fixture.
    // Each suite therefore gets its own Xvfb.
    static void SetUpTestSuite() {
        // Set before any driver thread reads them; the INCR test looks for its line.
        if (!vask::debug_on(vask::debug_clipboard)) {
            // With the bit set here, a later suite skips this block and the filter isn't installed
            // twice.
            vask::debug_mask |= vask::debug_clipboard;
            tarq::set_log_filter(keep_line);
        }
        // The server must come first: display_env needs its display number, and the drivers and
        // requestors open whatever DISPLAY names.
        server = new vask_linux_test::xvfb_server();
        env = new vask_linux_test::display_env(server->display());
    }
    static void TearDownTestSuite() {
        // The reverse order restores DISPLAY while the server still runs.
        delete env;
        delete server;
    }
    void SetUp() override {
        ASSERT_TRUE(server->started()) << "Xvfb did not start";
        // The flag member was set when the fixture was constructed, before SetUp, so it already
        // holds the parameter when the driver is chosen.
        driver = vask_linux::alloc_clipboard_driver();
        ASSERT_TRUE(driver);
    }

    // What a peer reads from the selection, or nothing when it fails.
    static std::optional<std::string> peer_reads(std::vector<std::string> command) {
        return server->output(std::move(command));
    }
    // Starts an xclip that owns CLIPBOARD with the text (it stays in the
    // background until another client takes the selection).
    static void xclip_owns(const std::string& text, const char* target = "UTF8_STRING") {
        // run returns when the foreground xclip exits. By then it has read its input, so the file
        // may vanish on return while the background process goes on serving the text.
        text_file file(text);
        ASSERT_TRUE(
            server->run({"xclip", "-i", "-selection", "clipboard", "-t", target, file.path}));
    }
    // The driver's next reported change, polled for a while.
    std::optional<std::string> next_change() {
        // A successful get consumes the change, so the text of that very call is the one returned.
        // An empty optional means that time ran out, which differs from receiving an empty text.
        std::string text;
        if (!tarq_test::eventually([&] { return driver->get(text); })) return std::nullopt;
        return text;
    }

    static vask_linux_test::xvfb_server* server;
    static vask_linux_test::display_env* env;
    // Declared before driver and so destroyed after it: the flag keeps its value for the driver's
    // whole life.
    flag::testing::scoped_flag flag{reimplemented, GetParam()};
    tarq::refc_obj<vask::clipboard_driver> driver;
};

vask_linux_test::xvfb_server* clipboard_test::server = nullptr;
vask_linux_test::display_env* clipboard_test::env = nullptr;

TEST_P(clipboard_test, PeersReadTheTextWeServe) {
    // Mixes one-, two- and three-byte UTF-8 sequences. The parameter ends the text as 1 or 0, so
    // the two drivers serve different texts.
    const std::string text = "grüße, 世界 " + std::to_string(GetParam());
    driver->set(text);
    // The second reader asks for STRING and must still get the same UTF-8 bytes.
    const std::vector<std::vector<std::string>> readers = {
        {"xclip", "-o", "-selection", "clipboard"},
        {"xclip", "-o", "-selection", "clipboard", "-t", "STRING"},
        {"xsel", "--output", "--clipboard"},
    };
    // Polled because set on the newer driver just posts the text; a peer may ask before the
    // selection is taken.
    for (const auto& reader : readers)
        EXPECT_TRUE(tarq_test::eventually([&] { return peer_reads(reader) == text; }))
            << reader.back();
}

TEST_P(clipboard_test, AChangeByAPeerIsReportedExactlyOnce) {
    // Expects false from the newer driver (parameter true) and true from the older one.
    std::string text;
    // The older driver's first reading always counts as a change.
    EXPECT_EQ(driver->get(text), !GetParam()) << "no change before any peer";
    const std::string peer_text = "from xclip " + std::to_string(GetParam());
    xclip_owns(peer_text);
    EXPECT_EQ(next_change(), peer_text);
    // Five polls over 200 ms give a repeated report of the same text time to show up.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        EXPECT_FALSE(driver->get(text));
    }
}

TEST_P(clipboard_test, OurOwnTextIsNoChange) {
    driver->set("ours");
    // Once a peer reads the text, the driver surely owns the selection. Without this wait, get
    // could return false merely because nothing had happened yet.
    ASSERT_TRUE(tarq_test::eventually([&] {
        return peer_reads({"xclip", "-o", "-selection", "clipboard"}) == "ours";
    }));
    std::string text;
    if (!GetParam()) driver->get(text); // its first reading always counts
    EXPECT_FALSE(driver->get(text));
}

TEST_P(clipboard_test, ARefusedConversionNamesNoProperty) {
    driver->set("served");
    requestor peer;
    ASSERT_NE(peer.display, nullptr);
    // Retries until the driver has taken the selection; before that the reply may be a refusal or
    // come from an earlier owner.
    ASSERT_TRUE(tarq_test::eventually([&] {
        auto reply = peer.convert("CLIPBOARD", "UTF8_STRING");
        return reply && !reply->refused && reply->bytes == "served";
    }));
    // A refusal must be sent, not just left out: silence would time out and fail the next line.
    auto unknown = peer.convert("CLIPBOARD", "image/png");
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(unknown->refused);
    auto targets = peer.convert("CLIPBOARD", "TARGETS");
    ASSERT_TRUE(targets && !targets->refused);
    EXPECT_EQ(targets->type, XA_ATOM);
    // Both text targets must be listed; their order and further entries don't matter.
    for (const char* name : {"UTF8_STRING", "STRING"})
        EXPECT_NE(std::find(targets->longs.begin(), targets->longs.end(),
                            static_cast<long>(peer.atom(name))),
                  targets->longs.end())
            << name;
}

TEST_P(clipboard_test, ClearingLeavesNoTextForPeers) {
    driver->set("to be cleared");
    // Makes sure that there is a text to clear, or the checks below would pass on a selection
    // nobody ever owned.
    ASSERT_TRUE(tarq_test::eventually([&] {
        return peer_reads({"xsel", "--output", "--clipboard"}) == "to be cleared";
    }));
    vask::clear_clipboard();
    requestor peer;
    // PRIMARY is checked for the newer driver alone, whose clearing takes both selections; the
    // older one owns just CLIPBOARD.
    const std::vector<const char*> selections =
        GetParam() ? std::vector<const char*>{"CLIPBOARD", "PRIMARY"}
                   : std::vector<const char*>{"CLIPBOARD"};
    for (const char* selection : selections)
        EXPECT_TRUE(tarq_test::eventually([&] {
            // A refusal and an empty text both count as cleared, but a missing reply does not.
            auto reply = peer.convert(selection, "UTF8_STRING");
            return reply && (reply->refused || reply->bytes.empty());
        })) << selection;
}

// Each driver's windows live as long as its connections.
TEST_P(clipboard_test, ADriverDroppedAtOnceClosesItsConnections) {
    requestor peer;
    ASSERT_NE(peer.display, nullptr);
    // Counts the root's direct children. The requestor's own window is one of them, so 1 means
    // that no other client has a window left.
    auto root_windows = [&] {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        XQueryTree(peer.display, DefaultRootWindow(peer.display), &root, &parent, &children,
                   &count);
        if (children) XFree(children);
        return count;
    };
    driver.reset();
    // An xclip of an earlier test ends when it loses the selection.
    XSetSelectionOwner(peer.display, peer.atom("CLIPBOARD"), peer.window, CurrentTime);
    ASSERT_TRUE(tarq_test::eventually([&] { return root_windows() == 1; }))
        << "only the requestor's";
    // Each driver goes right after it is made, perhaps before its thread has done anything. A
    // connection left open would keep its window and hold the count above 1.
    for (int i = 0; i < 10; ++i)
        vask_linux::alloc_clipboard_driver().reset();
    EXPECT_TRUE(tarq_test::eventually([&] { return root_windows() == 1; })) << root_windows() - 1;
}

INSTANTIATE_TEST_SUITE_P(drivers, clipboard_test, ::testing::Values(true, false),
                         [](const auto& info) {
                             // Ends the test names, as in
                             // drivers/clipboard_test.OurOwnTextIsNoChange/lnx_clip_impl.
                             return info.param ? "x11_clipboard" : "lnx_clip_impl";
                         });

// The newer driver only: it negotiates the target and receives INCR transfers.
using x11_clipboard_test = clipboard_test;

TEST_P(x11_clipboard_test, AnOwnerOfferingOnlyStringIsAskedForString) {
    // xclip offers the target given with -t, here STRING and not UTF8_STRING, so the driver has to
    // settle for STRING.
    xclip_owns("latin text", "STRING");
    EXPECT_EQ(next_change(), "latin text");
    requestor peer;
    driver->set("served");
    ASSERT_TRUE(tarq_test::eventually([&] {
        return peer_reads({"xclip", "-o", "-selection", "clipboard"}) == "served";
    }));
    auto timestamp = peer.convert("CLIPBOARD", "TIMESTAMP");
    ASSERT_TRUE(timestamp && !timestamp->refused);
    EXPECT_EQ(timestamp->type, XA_INTEGER);
    // The expected answer is a single integer 0, the value of CurrentTime, not a real server time.
    EXPECT_EQ(timestamp->longs, std::vector<long>{0});
}

TEST_P(x11_clipboard_test, ALargeTextArrivesWholeByIncr) {
    // Numbered lines up to 2 MiB: a chunk that is lost, doubled or out of order changes the text.
    std::string text;
    for (int i = 0; text.size() < (2u << 20); ++i)
        text += "line " + std::to_string(i) + " of a long clipboard text\n";
    xclip_owns(text);
    const std::optional<std::string> received = next_change();
    ASSERT_TRUE(received);
    // Comparing sizes, then a plain bool, keeps a failure from printing megabytes of text.
    EXPECT_EQ(received->size(), text.size());
    EXPECT_TRUE(*received == text);
    // Shows that the transfer really took the INCR path; a text sent in one piece would pass the
    // checks above as well.
    EXPECT_TRUE(logged_containing(": incr")) << "the peer did not use INCR";
    // Served back whole in one request.
    driver->set(text);
    EXPECT_TRUE(tarq_test::eventually([&] {
        return peer_reads({"xclip", "-o", "-selection", "clipboard"}) == text;
    }));
}

// A copy by each common tool arrives whole and once; xsel's second
// SelectionNotify after an INCR transfer answers nothing we asked.
TEST_P(x11_clipboard_test, CopiesOfXclipAndXselArriveWholeAndOnce) {
    std::string large;
    for (int i = 0; large.size() < 300000; ++i)
        large += "row " + std::to_string(i) + " of copied text\n";
    std::string small = "copied on the desktop";
    for (const char* tool : {"xclip", "xsel"})
        for (const std::string* text : {&small, &large}) {
            // Names the failing round by tool and size; the small text of 21 bytes under xclip
            // gives "xclip 21".
            SCOPED_TRACE(std::string(tool) + " " + std::to_string(text->size()));
            text_file file(*text);
            // xsel reads its standard input, hence the shell for the redirection, while xclip
            // takes a file name.
            const std::vector<std::string> copy =
                std::string(tool) == "xclip"
                    ? std::vector<std::string>{"xclip", "-i", "-selection", "clipboard", file.path}
                    : std::vector<std::string>{"sh", "-c",
                                               "xsel --clipboard --input < " + file.path};
            ASSERT_TRUE(server->run(copy));
            const std::optional<std::string> received = next_change();
            ASSERT_TRUE(received);
            EXPECT_EQ(received->size(), text->size());
            EXPECT_TRUE(*received == *text);
            std::string later;
            // Watches for half a second, so that a late second event has time to be wrongly
            // reported.
            for (int i = 0; i < 10; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                EXPECT_FALSE(driver->get(later)) << "then " << later.size() << " bytes";
            }
        }
}

TEST_P(x11_clipboard_test, TheFirstReceivedTextCountsEvenWhenEmpty) {
    // The newer driver's get compares a count of received texts, not the texts, so an empty one
    // still registers.
    xclip_owns("");
    EXPECT_EQ(next_change(), "");
}

TEST_P(x11_clipboard_test, OnlyTheLastOfTwoTextsPostedBeforeTheTaskRunsIsPublished) {
    // Built directly, without the lnx_clip_wrap that would start it at once; this leaves room to
    // post two texts before start.
    auto clip = tarq::make_refc<vask_linux::x11_clipboard>();
    clip->post_text("first");
    clip->post_text("second");
    clip->start();
    EXPECT_TRUE(tarq_test::eventually([&] {
        return peer_reads({"xclip", "-o", "-selection", "clipboard"}) == "second";
    }));
    // Taken before the reference is dropped, since the semaphore must be at hand after clip is
    // gone. lnx_clip_wrap's destructor uses the same order.
    const auto closed = clip->closed();
    clip->post_stop();
    clip.reset();
    EXPECT_TRUE(closed->wait_for(5000));
}

// The display that could not be opened is named, not only the error number.
TEST(X11ClipboardOpen, AMissingDisplayIsNamed) {
    // The value is copied because setenv may invalidate what getenv returned; the pointer itself
    // serves later just to tell unset from empty.
    const char* before = getenv("DISPLAY");
    const std::string kept = before ? before : "";
    setenv("DISPLAY", ":4711", 1);
    std::string error;
    // If nothing is thrown, error stays empty and both checks at the end fail.
    try {
        tarq::make_refc<vask_linux::x11_clipboard>();
    } catch (const tarq::exception& e) {
        error = e.what();
    }
    if (before)
        setenv("DISPLAY", kept.c_str(), 1);
    else
        unsetenv("DISPLAY");
    EXPECT_NE(error.find("'x11_clipboard'"), std::string::npos) << error;
    EXPECT_NE(error.find("[:4711]"), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(newer, x11_clipboard_test, ::testing::Values(true),
                         [](const auto&) { return "x11_clipboard"; });

// The older driver reads the clipboard in one piece only.
using lnx_clip_impl_test = clipboard_test;

TEST_P(lnx_clip_impl_test, AnIncrTransferIsNoChange) {
    std::string text;
    driver->get(text); // the first reading always counts
    // At 2 MiB xclip sends by INCR, which this driver must pass over without reporting a partial
    // or empty text.
    xclip_owns(std::string(2u << 20, 'x'));
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(driver->get(text)) << "reported as " << text.size() << " bytes";
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    // A small copy afterwards shows that the skipped transfer didn't leave the driver stuck.
    xclip_owns("small");
    EXPECT_EQ(next_change(), "small");
}

INSTANTIATE_TEST_SUITE_P(older, lnx_clip_impl_test, ::testing::Values(false),
                         [](const auto&) { return "lnx_clip_impl"; });

} // namespace
