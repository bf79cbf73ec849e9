// The stand-in host's TCP link on its own: frames arrive whole and in order
// while the peer stops reading (what waits is held, not copied from a buffer
// the caller has let go), and a round trip's answers leave at once while a
// burst waits for the writer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/io/netbuf.h"
#include "host/tcp_link.h"

namespace {

using host::delivery;
using host::tcp_link;

// What one link's reader delivered, in order; it can be made to stand still.
struct recorder {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<delivery, std::string>> frames;
    bool held = false;

    bool record(delivery kind, const netbuf& bytes) {
        std::unique_lock<std::mutex> l(lock);
        changed.wait(l, [&] { return !held; });
        if (kind != delivery::peer_gone) frames.emplace_back(kind, bytes.to_string());
        changed.notify_all();
        return true;
    }
    tcp_link::inbound entry() {
        return [this](delivery kind, netbuf&& bytes) { return record(kind, bytes); };
    }
    void hold(bool on) {
        std::lock_guard<std::mutex> g(lock);
        held = on;
        changed.notify_all();
    }
    void wait_for(std::size_t count) {
        std::unique_lock<std::mutex> l(lock);
        changed.wait(l, [&] { return frames.size() >= count; });
    }
};

struct linked_pair {
    std::unique_ptr<tcp_link> a, b;

    linked_pair(tcp_link::inbound to_a, tcp_link::inbound to_b) {
        uint16_t port = 0;
        const int listener = host::listen_loopback(0, &port);
        EXPECT_GE(listener, 0);
        const int out = host::connect_loopback(port);
        const int in = host::accept_one(listener);
        ::close(listener);
        a = std::make_unique<tcp_link>(out, std::move(to_a), 1);
        b = std::make_unique<tcp_link>(in, std::move(to_b), 2);
    }
};

// Distinct bytes per frame, so a frame read from a reused or freed block shows.
std::string pattern(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed) * 7919) >> 3);
    return s;
}

// A buffer of several pieces, as a plug-in's packet is.
netbuf in_pieces(const std::string& bytes, std::size_t piece) {
    netbuf b;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        netbuf part = netbuf::from_string(std::string_view(bytes).substr(at, piece));
        b.splice_back(part);
    }
    return b;
}

TEST(TcpLink, FramesArriveWholeAndInOrderWhileThePeerStopsReading) {
    struct frame_case {
        std::size_t size;
        std::size_t piece; // 0: sent as a string
    };
    const frame_case cases[] = {
        {0, 0},           {1, 0}, {300, 7},        {70 << 10, 4096}, {1 << 20, 0},
        {2 << 20, 65536}, {5, 1}, {1 << 20, 1000}, {64 << 10, 0},    {1 << 20, 1 << 20},
    };
    recorder at_a, at_b;
    at_b.hold(true);
    linked_pair link(at_a.entry(), at_b.entry());
    // Some 5 MiB: beyond what the sockets take from a peer that does not
    // read, below the writer's bound (which would hold this thread).
    std::vector<std::string> sent;
    for (const frame_case& c : cases) {
        sent.push_back(pattern(c.size, static_cast<int>(sent.size())));
        if (c.piece == 0) {
            ASSERT_TRUE(link.a->send(delivery::socket_data, sent.back()));
        } else {
            netbuf b = in_pieces(sent.back(), c.piece);
            ASSERT_TRUE(link.a->send_buffer(delivery::forwarded, std::move(b)));
        }
    }
    EXPECT_GT(link.a->counts().through_writer, 0u);
    // The blocks the caller let go of are taken again meanwhile.
    std::vector<netbuf> reused;
    for (int i = 0; i < 50; ++i)
        for (const std::size_t n : {7, 1000, 4096, 65536})
            reused.push_back(netbuf::from_string(pattern(n, -1 - i)));
    at_b.hold(false);
    at_b.wait_for(sent.size());
    ASSERT_EQ(at_b.frames.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(at_b.frames[i].first,
                  cases[i].piece ? delivery::forwarded : delivery::socket_data);
        EXPECT_EQ(at_b.frames[i].second, sent[i]) << "frame " << i;
    }
    EXPECT_EQ(link.a->peer_version(), 2);
    EXPECT_EQ(link.b->peer_version(), 1);
}

TEST(TcpLink, ARoundTripsAnswerLeavesAtOnceABurstGoesToTheWriter) {
    constexpr int round_trips = 300, burst = 300;
    // Each side answers on its reader thread: b echoes, a asks again until done.
    std::atomic<int> answers{0};
    std::atomic<tcp_link*> a{nullptr}, b{nullptr};
    std::mutex lock;
    std::condition_variable done;
    recorder burst_seen;
    std::atomic<bool> bursting{false};
    linked_pair link(
        [&](delivery kind, netbuf&& bytes) {
            if (kind != delivery::socket_data) return true;
            if (answers.fetch_add(1) + 1 < round_trips) {
                a.load()->send(delivery::socket_data, bytes.to_string());
            } else {
                std::lock_guard<std::mutex> g(lock);
                done.notify_all();
            }
            return true;
        },
        [&](delivery kind, netbuf&& bytes) {
            if (kind != delivery::socket_data) return true;
            if (bursting.load()) return burst_seen.record(kind, bytes);
            b.load()->send_buffer(delivery::socket_data, std::move(bytes));
            return true;
        });
    a = link.a.get();
    b = link.b.get();
    EXPECT_EQ(link.a->peer_version(), 2);
    EXPECT_EQ(link.b->peer_version(), 1);
    const tcp_link::frame_counts a_before = link.a->counts(), b_before = link.b->counts();
    link.a->send(delivery::socket_data, "ping");
    {
        std::unique_lock<std::mutex> l(lock);
        done.wait(l, [&] { return answers.load() >= round_trips; });
    }
    // Every frame of the round trips followed one of the peer's: none waited.
    const tcp_link::frame_counts a_trips = link.a->counts(), b_trips = link.b->counts();
    EXPECT_EQ(a_trips.through_writer, a_before.through_writer);
    EXPECT_EQ(b_trips.through_writer, b_before.through_writer);
    EXPECT_EQ(b_trips.at_once - b_before.at_once, static_cast<uint64_t>(round_trips));

    // Frames back to back with nothing from the peer in between: all but the
    // first of a run that comes within the gap go to the writer.
    bursting = true;
    for (int i = 0; i < burst; ++i)
        link.a->send(delivery::socket_data, pattern(100, i));
    burst_seen.wait_for(burst);
    const tcp_link::frame_counts a_burst = link.a->counts();
    EXPECT_EQ(a_burst.at_once + a_burst.through_writer - a_trips.at_once - a_trips.through_writer,
              static_cast<uint64_t>(burst));
    EXPECT_GT(a_burst.through_writer - a_trips.through_writer, static_cast<uint64_t>(burst / 2));
    for (int i = 0; i < burst; ++i)
        EXPECT_EQ(burst_seen.frames[static_cast<std::size_t>(i)].second, pattern(100, i));
}

} // namespace
