// File transfers between two stand-in hosts of this process, each with its own
// file-transfer session, linked by a loopback TCP connection as two host
// processes are; the yardsticks are `tar c | tar x` through a pipe and
// `rsync -a --whole-file` between two local folders, on the same data in the
// same run; compressed transfers against `rsync -az` with zlib, which needs a
// remote end: a "remote shell" that runs the server side locally. The rate-limit case drives the
// sender's pacing step over a loopback socket and compares the achieved rate with the limit.
//
// The data sets are made once under $FT_BENCH_DIR (default
// /tmp/ft-bench-data) and kept for later runs; received copies go below it too.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/abi/plugin.h"
#include "foundation/base/clock.h"
#include "foundation/base/mutex.h"
#include "foundation/json/zarnjson.h"
#include "ft_engine/engine_entry.h"
#include "ft_engine/flow/flow_control.h"
#include "ft_engine/flow/rate_meter.h"
#include "ft_session/plugin/object_counters.h"
#include "ft_session/session/file_transfer_session.h"
#include "ft_session/session/file_transfer_socket.h"
#include "ft_session/session/transfer_session.h"
#include "host/host_session.h"
#include "host/stand_in_host.h"
#include "host/tcp_link.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t gib = uint64_t{1} << 30;
constexpr int small_files = 10000;
constexpr std::size_t small_file_size = 4096;

enum data_set { random_gib, zeros_gib, text_gib, many_small };
const char* const set_names[] = {"random_1GiB", "zeros_1GiB", "text_1GiB", "10000x4KiB"};

std::string bench_dir() {
    const char* dir = std::getenv("FT_BENCH_DIR");
    return dir && *dir ? dir : "/tmp/ft-bench-data";
}

void write_random(const std::string& path, uint64_t size, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::vector<uint64_t> block(1 << 17);
    std::ofstream out(path, std::ios::binary);
    for (uint64_t left = size; left > 0;) {
        for (auto& w : block)
            w = gen();
        const uint64_t n = std::min<uint64_t>(left, block.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// Lines drawn at random from a pool of random-word lines: the pool's size sets
// zlib's default level at about 8:1, as plain text or logs compress.
void write_text(const std::string& path, uint64_t size, uint64_t seed) {
    constexpr int vocabulary = 1000, pool = 330;
    std::mt19937_64 gen(seed);
    const auto below = [&](uint64_t n) { return static_cast<std::size_t>(gen() % n); };
    std::vector<std::string> words(vocabulary), lines(pool);
    for (auto& w : words)
        for (std::size_t n = 2 + below(7); n > 0; --n)
            w += static_cast<char>('a' + below(26));
    for (auto& l : lines) {
        for (std::size_t n = 6 + below(11); n > 0; --n)
            l += words[below(vocabulary)] + (n > 1 ? " " : "\n");
    }
    std::ofstream out(path, std::ios::binary);
    std::string block;
    for (uint64_t left = size; left > 0;) {
        block.clear();
        while (block.size() < (std::size_t{1} << 20))
            block += lines[below(pool)];
        const uint64_t n = std::min<uint64_t>(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// The folder holding the set as its one entry; made on first use.
std::string source_of(data_set set) {
    const std::string root = bench_dir() + "/src-" + set_names[set];
    const std::string folder = root + "/" + set_names[set];
    const std::string done = root + "/.complete";
    if (fs::exists(done)) return folder;
    fs::remove_all(root);
    fs::create_directories(folder);
    if (set == random_gib) {
        write_random(folder + "/random.bin", gib, 1);
    } else if (set == text_gib) {
        write_text(folder + "/text.txt", gib, 2);
    } else if (set == zeros_gib) {
        std::ofstream(folder + "/zeros.bin", std::ios::binary).close();
        fs::resize_file(folder + "/zeros.bin", gib);
    } else {
        for (int i = 0; i < small_files; ++i) {
            const std::string sub = folder + "/d" + std::to_string(i / 100);
            fs::create_directories(sub);
            write_random(sub + "/f" + std::to_string(i), small_file_size, 1000 + i);
        }
    }
    std::ofstream(done).close();
    return folder;
}

uint64_t bytes_of(data_set set) {
    return set == many_small ? uint64_t{small_files} * small_file_size : gib;
}

// A fresh, empty receiving folder.
std::string fresh_destination() {
    const std::string dest = bench_dir() + "/dst";
    fs::remove_all(dest);
    fs::create_directories(dest);
    return dest;
}

double cpu_seconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    const auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void report(benchmark::State& state, uint64_t bytes, double wall, double cpu) {
    state.SetIterationTime(wall);
    state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6 / wall,
                                                    benchmark::Counter::kAvgIterations);
    state.counters["cpu_s_per_GB"] = benchmark::Counter(cpu / (static_cast<double>(bytes) / 1e9),
                                                        benchmark::Counter::kAvgIterations);
}

zarnjson::element json(const std::string& text) {
    zarnjson::element e;
    e.parse(text);
    return e;
}

// The host of both sessions (translations, the plug-in-wide tree) and the two
// sessions behind their hosts: the operator sends, the client receives.
class linked_hosts {
  public:
    linked_hosts(const std::string& dest, bool zip) {
        plugin::set_host(&host_);
        op_ = make_side(false, dest);
        client_ = make_side(true, dest);
        uint16_t port = 0;
        const int listener = host::listen_loopback(0, &port);
        const int out = host::connect_loopback(port);
        const int in = host::accept_one(listener);
        ::close(listener);
        op_->set_peer(
            std::make_shared<host::tcp_link>(out, *op_.get(), op_->plugin()->local_version()));
        client_->set_peer(std::make_shared<host::tcp_link>(in, *client_.get(),
                                                           client_->plugin()->local_version()));
        for (auto* h : {&op_, &client_})
            sockets_.push_back(static_cast<file_transfer_socket*>((*h)->open_socket()));
        for (auto* h : {&op_, &client_})
            (*h)->connect();
        for (auto* h : {&op_, &client_})
            wait_for([&] { return text(*h->get(), "file_transfer.active_net") != "<none>"; });
        // Both announce compression; without it each side's bit is cleared
        // once the peer's announcement has set it.
        for (auto* s : sockets_)
            wait_for([&] { return s->session().caps.zip.load(); });
        if (!zip)
            for (auto* s : sockets_)
                s->session().caps.zip = false;
    }

    // The audit history publishes its count a moment after a burst of records;
    // the stand-in host's nodes must not go before that. The history also
    // drops records beyond its byte bound, so the count is awaited until it
    // holds still for longer than the publishing delay rather than compared
    // with the records kept here.
    ~linked_hosts() {
        for (auto* h : {&op_, &client_}) {
            const auto records = (*h)->audit_records()->records();
            if (std::none_of(records.begin(), records.end(),
                             [](const auto& r) { return r.level == 2; }))
                continue;
            std::string last = "<none>";
            int still = 0;
            wait_for(
                [&] {
                    const std::string now = text(*h->get(), "file_transfer.audit.count");
                    still = now != "<none>" && now == last ? still + 1 : 0;
                    last = now;
                    return still >= 25;
                },
                20);
        }
        for (auto* h : {&op_, &client_})
            (*h)->shut_down();
        wait_for([] { return ft::transfer_count.load() == 0; });
        op_.reset();
        client_.reset();
        plugin::set_host(nullptr);
    }

    void send(const std::string& path, ft_impl::transfer_type type = ft_impl::plain_transfer) {
        ft_impl::start_send(&sockets_[0]->session(), {.ask = false, .type = type, .files = {path}});
    }

    // Both ends done and the sender told how the receiver ended.
    bool wait_done() {
        return wait_for(
            [&] {
                return run_text(*op_.get(), "status") == "done" &&
                       run_text(*client_.get(), "status") == "done" &&
                       run_text(*op_.get(), "remote") != "<none>";
            },
            50);
    }

  private:
    static tarq_abi::ref<host::host_session> make_side(bool client, const std::string& dest) {
        host::session_options o;
        o.side = client ? 1 : 0;
        o.operator_side = !client;
        // The audit history outlives its host session under this text: each
        // run's own, so that the count a run waits for is its own records'.
        static int runs = 0;
        o.session_text =
            (client ? "client-session-" : "operator-session-") + std::to_string(++runs);
        o.keep_outbox = false;
        o.initial_state = {{"file_transfer.send", json(R"("true")")},
                           {"file_transfer.recv", json(R"("true")")},
                           {"file_transfer.destination", json('"' + dest + '"')}};
        auto h = host::host_session::create(file_transfer_session::create, o);
        const std::string sync_destination = '"' + dest + '"';
        for (const auto& [request, reply] :
             {std::pair<const char*, const char*>{"show_transfer", R"({"action":"save"})"},
              {"transfer_done", "{}"},
              {"change_destination_sync", sync_destination.c_str()},
              {"transfer_done_saved_", R"("")"},
              {"transfer_completed_notify", R"("")"}})
            h->tree().on_request(
                std::string("file_transfer.") + request,
                [answer = json(reply)](const zarnjson::element&, host::pending_reply r) {
                    r.value(answer);
                });
        return h;
    }

    static std::string text(host::host_session& h, const std::string& key) {
        return h.tree().get_text(key, "<none>");
    }

    // The newest transfer node's value.
    static std::string run_text(host::host_session& h, const std::string& key) {
        const std::string prefix = "file_transfer.run.id_";
        std::string node;
        for (const auto& [k, v] : h.tree().values())
            if (k.compare(0, prefix.size(), prefix) == 0)
                node = k.substr(0, k.find('.', prefix.size()));
        return node.empty() ? "<none>" : text(h, node + "." + key);
    }

    template <class F> static bool wait_for(F done, int poll_ms = 2) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
        }
        return true;
    }

    host::stand_in_host host_;
    tarq_abi::ref<host::host_session> op_, client_;
    std::vector<file_transfer_socket*> sockets_;
};

void BM_transfer(benchmark::State& state) {
    const auto set = static_cast<data_set>(state.range(0));
    const bool zip = state.range(1) != 0;
    const std::string source = source_of(set);
    state.SetLabel(std::string(set_names[set]) + (zip ? ", compressed" : ", uncompressed"));
    for (auto _ : state) {
        const std::string dest = fresh_destination();
        linked_hosts hosts(dest, zip);
        const double wall = wall_seconds(), cpu = cpu_seconds(RUSAGE_SELF);
        hosts.send(source);
        if (!hosts.wait_done()) state.SkipWithError("transfer did not end");
        report(state, bytes_of(set), wall_seconds() - wall, cpu_seconds(RUSAGE_SELF) - cpu);
    }
    fs::remove_all(bench_dir() + "/dst"); // a GiB the next case need not find
}

// The small files synchronised into an empty folder (argument 0) or into the
// tree an untimed synchronisation made just before (1: nothing to send, every
// file a header and its answer). Each run has its own pair of hosts.
void BM_sync(benchmark::State& state) {
    const bool unchanged = state.range(0) != 0;
    const std::string source = source_of(many_small);
    state.SetLabel(std::string(set_names[many_small]) +
                   (unchanged ? ", unchanged tree" : ", new tree"));
    for (auto _ : state) {
        const std::string dest = fresh_destination();
        if (unchanged) {
            linked_hosts first(dest, false);
            first.send(source, ft_impl::synchronisation);
            if (!first.wait_done()) state.SkipWithError("first synchronisation did not end");
        }
        linked_hosts hosts(dest, false);
        const double wall = wall_seconds(), cpu = cpu_seconds(RUSAGE_SELF);
        hosts.send(source, ft_impl::synchronisation);
        if (!hosts.wait_done()) state.SkipWithError("synchronisation did not end");
        report(state, bytes_of(many_small), wall_seconds() - wall, cpu_seconds(RUSAGE_SELF) - cpu);
    }
    fs::remove_all(bench_dir() + "/dst");
}

// A shell command on the set; its processes' CPU is counted once they are waited for.
// With a second argument of 1 the command runs once untimed before, into the same folder.
void run_tool(benchmark::State& state, const std::string& command_of_src_dst) {
    const auto set = static_cast<data_set>(state.range(0));
    const bool again = state.range(1) != 0;
    const std::string source = source_of(set);
    state.SetLabel(std::string(set_names[set]) + (again ? ", unchanged tree" : ""));
    for (auto _ : state) {
        const std::string dest = fresh_destination();
        std::string command = command_of_src_dst;
        for (const auto& [mark, value] :
             {std::pair<std::string, std::string>{"SRC", source}, {"DST", dest}})
            for (std::size_t at; (at = command.find(mark)) != std::string::npos;)
                command.replace(at, mark.size(), "'" + value + "'");
        if (again && std::system(command.c_str()) != 0) state.SkipWithError(command.c_str());
        const double wall = wall_seconds(), cpu = cpu_seconds(RUSAGE_CHILDREN);
        if (std::system(command.c_str()) != 0) state.SkipWithError(command.c_str());
        report(state, bytes_of(set), wall_seconds() - wall, cpu_seconds(RUSAGE_CHILDREN) - cpu);
    }
    fs::remove_all(bench_dir() + "/dst");
}

void BM_tar_pipe(benchmark::State& state) {
    run_tool(state, "tar -C SRC/.. -cf - \"$(basename SRC)\" | tar -C DST -xf -");
}

void BM_rsync_whole_file(benchmark::State& state) {
    run_tool(state, "rsync -a --whole-file SRC DST/");
}

// rsync's own defaults, as a user synchronises a tree.
void BM_rsync_archive(benchmark::State& state) {
    run_tool(state, "rsync -a SRC DST/");
}

// rsync compresses only towards a remote end; the "remote shell" drops the
// host name and runs the server side here, through pipes as ssh would.
void BM_rsync_zlib(benchmark::State& state) {
    const std::string shell = bench_dir() + "/local-shell";
    if (!fs::exists(shell)) {
        std::ofstream(shell) << "#!/bin/sh\nshift\nexec \"$@\"\n";
        fs::permissions(shell, fs::perms::owner_all);
    }
    run_tool(state,
             "rsync -az --compress-choice=zlib --whole-file -e '" + shell + "' SRC localhost:DST/");
}

// The issue's rows first: what a user sends, then the rest of the grid.
void transfers(benchmark::internal::Benchmark* b) {
    for (const auto& [set, zip] : std::vector<std::pair<int, int>>{{many_small, 0},
                                                                   {random_gib, 0},
                                                                   {text_gib, 1},
                                                                   {random_gib, 1},
                                                                   {many_small, 1},
                                                                   {text_gib, 0},
                                                                   {zeros_gib, 1},
                                                                   {zeros_gib, 0}})
        b->Args({set, zip});
    b->ArgNames({"set", "zip"});
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

void tool_sets(benchmark::internal::Benchmark* b, std::vector<int> sets, int again = 0) {
    for (int set : sets)
        b->Args({set, again});
    b->ArgNames({"set", "again"});
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_transfer)->Apply(transfers);
BENCHMARK(BM_tar_pipe)->Apply([](auto* b) { tool_sets(b, {many_small, random_gib, text_gib}); });
BENCHMARK(BM_rsync_whole_file)->Apply([](auto* b) {
    tool_sets(b, {many_small, random_gib, text_gib});
});
BENCHMARK(BM_rsync_zlib)->Apply([](auto* b) { tool_sets(b, {text_gib, random_gib}); });
BENCHMARK(BM_sync)
    ->ArgName("unchanged")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rsync_archive)->Apply([](auto* b) {
    tool_sets(b, {many_small});
    tool_sets(b, {many_small}, 1);
});

// The sender's pacing as its pump runs it: a packet of the largest chunk is
// accounted on the wire meter and written to a loopback socket that a thread
// drains; a pacing wait sleeps for its delay. The meter weighs the limit as
// KiB per second. Four seconds per limit.
void BM_paced_rate(benchmark::State& state) {
    const int64_t limit_bps = state.range(0);
    uint16_t port = 0;
    const int listener = host::listen_loopback(0, &port);
    const int out = host::connect_loopback(port);
    const int in = host::accept_one(listener);
    ::close(listener);
    std::atomic<uint64_t> received{0};
    std::thread drain([&] {
        std::vector<char> buffer(1 << 16);
        for (ssize_t n; (n = ::recv(in, buffer.data(), buffer.size(), 0)) > 0;)
            received += static_cast<uint64_t>(n);
    });
    const std::string packet(16384 + 64, 'x');
    for (auto _ : state) {
        ft_impl::rate_meter wire;
        tarq::rec_mutex lock;
        ft_impl::flow_control flow;
        flow.limit_bps = limit_bps;
        ft_impl::pace_hooks hooks;
        int64_t wait_start = -1, wait_ms = 0;
        hooks.sleep = [](int64_t ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        };
        hooks.resume_after = [&](int64_t delay, int64_t start) {
            wait_ms = delay;
            wait_start = start;
        };
        const double wall = wall_seconds();
        uint64_t sent = 0, packets = 0;
        while (wall_seconds() - wall < 4.0) {
            if (ft_impl::pace(flow, wire, lock, hooks)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
                ft_impl::end_pacing_wait(flow, wire, lock, wait_start);
                continue;
            }
            {
                tarq::lock_guard hold(lock);
                wire.add(packet.size(), ++packets % 8 == 0);
            }
            if (::send(out, packet.data(), packet.size(), MSG_NOSIGNAL) < 0) break;
            sent += packet.size();
        }
        const double elapsed = wall_seconds() - wall;
        state.SetIterationTime(elapsed);
        const double achieved = static_cast<double>(sent) / 1024 / elapsed;
        state.counters["limit_KiB_per_s"] = static_cast<double>(limit_bps);
        state.counters["achieved_KiB_per_s"] = achieved;
        state.counters["achieved_of_limit"] = achieved / static_cast<double>(limit_bps);
    }
    ::shutdown(out, SHUT_RDWR);
    drain.join();
    ::close(out);
    ::close(in);
}

BENCHMARK(BM_paced_rate)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
