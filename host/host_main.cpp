// Loads a plug-in into the stand-in host and prints what it did: the result of
// load_plugin_v4, its log lines, session types, counters and descriptor.
//   screenrelay_host <plugin.so> [runtime table version]
// With --listen or --connect it also runs one session of the plug-in's type
// against a second host process over a loopback TCP connection and prints
// the log:
//   screenrelay_host <plugin.so> --listen <port|0> [port file] [options]
//   screenrelay_host <plugin.so> --connect <port> [options]
// Options of a linked run:
//   --side N           what host session slot 8 answers (default: 1 when listening)
//   --operator 0|1     slot 9 (default: 1 when listening)
//   --flag NAME=0|1    the host's flag module decides NAME
//   --set KEY=JSON     a value of the session's state before the plug-in starts
//   --audit-level N    what the host's audit sink answers
//   --host-timers      offer timed tasks in the runtime table (always with transfers)
//   --dump             print the session's state, audit records and audit level at the end
//                      (of a long run, the records that leave the kept tail as they leave)
//   --record FILE      append each recording buffer ("rec.data") to FILE, after its length
//                      as four little-endian bytes; without it none is kept
// File transfers of a linked run (a "file_transfer" plug-in):
//   --send PATH        the host's send action with PATH once connected (repeatable)
//   --sync PATH        the same with the synchronise action
//   --answer NAME=JSON what the host answers to the plug-in's request NAME (repeatable)
//   --transfers N      wait for N transfers of this side to end (at most --transfer-seconds,
//                      default 120), printing a progress line per change
//   --until-closed     run until the peer closes the connection (at most 5 minutes), not 1.5 s
//   --echo-log         print each log line as it is written, not only at the end
//   --count-records    keep neither log lines nor audit records, only their counts
//                      (printed at the end), so the process's memory is the plug-in's;
//                      without it the newest lines and records are kept and older
//                      ones printed as they leave
// With demo options one side shares its X desktop ($DISPLAY) and the other
// views it, for --seconds, writing the frames it shows to --frames:
//   --share | --view [--quality <preset>] [--frames <dir>] [--control <fifo>]
//   [--seconds <n>] [--log <file>]
// The demo's log lines go to --log as they are written.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/abi/runtime.h"
#include "foundation/base/exception.h"
#include "foundation/io/netbuf.h"
#include "foundation/json/zarnjson.h"
#include "host/demo_run.h"
#include "host/flag_module.h"
#include "host/host_session.h"
#include "host/stand_in_host.h"
#include "host/tcp_link.h"

namespace {

// What a linked run keeps of its log and audit records, newest last: what
// the scripted checks read at the end comes from the last moments of a run.
constexpr std::size_t kept_log_lines = 2000;
constexpr std::size_t kept_audit_records = 2000;
// The plug-in's threads come and go with each session; an arena each kept
// its freed memory, and the host's resident size grew with every reconnect
// (14 to 92 MB after 50). One arena, with the per-thread caches in front of
// it, keeps it flat.
constexpr int malloc_arenas = 1;

struct linked_options {
    int32_t side = -1, operator_side = -1, audit_level = 3;
    bool dump = false, host_timers = false, until_closed = false;
    std::vector<std::string> send_paths;
    std::vector<std::pair<std::string, zarnjson::element>> answers;
    int transfers = 0, transfer_seconds = 120;
    std::vector<std::pair<std::string, bool>> flags;
    std::vector<std::pair<std::string, zarnjson::element>> state;
    bool echo_log = false, sync = false, count_records = false;
    std::string record_file;
    host::demo_options demo;
    bool is_demo() const { return demo.share || demo.view; }
};

// The options after the port (and port file); false on a malformed one.
bool parse_linked(int argc, char** argv, int first, linked_options& o) {
    std::vector<char*> demo_args; // the rest are the demo's
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--dump") {
            o.dump = true;
        } else if (arg == "--until-closed") {
            o.until_closed = true;
        } else if (arg == "--host-timers") {
            o.host_timers = true;
        } else if (arg == "--side" && has_value) {
            o.side = std::atoi(argv[++i]);
        } else if (arg == "--operator" && has_value) {
            o.operator_side = std::atoi(argv[++i]);
        } else if (arg == "--audit-level" && has_value) {
            o.audit_level = std::atoi(argv[++i]);
        } else if ((arg == "--send" || arg == "--sync") && has_value) {
            o.send_paths.push_back(argv[++i]);
            o.sync = o.sync || arg == "--sync";
        } else if (arg == "--transfers" && has_value) {
            o.transfers = std::atoi(argv[++i]);
        } else if (arg == "--transfer-seconds" && has_value) {
            o.transfer_seconds = std::atoi(argv[++i]);
        } else if (arg == "--echo-log") {
            o.echo_log = true;
        } else if (arg == "--count-records") {
            o.count_records = true;
        } else if (arg == "--record" && has_value) {
            o.record_file = argv[++i];
        } else if ((arg == "--flag" || arg == "--set" || arg == "--answer") && has_value) {
            const std::string item = argv[++i];
            const auto eq = item.find('=');
            if (eq == std::string::npos) return false;
            if (arg == "--flag") {
                o.flags.emplace_back(item.substr(0, eq), item.substr(eq + 1) == "1");
                continue;
            }
            zarnjson::element value;
            try {
                value.parse(item.substr(eq + 1));
            } catch (const tarq::exception&) {
                return false;
            }
            (arg == "--answer" ? o.answers : o.state)
                .emplace_back(item.substr(0, eq), std::move(value));
        } else {
            demo_args.push_back(argv[i]);
        }
    }
    std::string error;
    if (host::parse_demo_options(static_cast<int>(demo_args.size()), demo_args.data(), 0, o.demo,
                                 error))
        return true;
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
}

void dump_session(host::stand_in_host& h, host::host_session& session) {
    for (const auto& [key, value] : h.tree().values())
        std::printf("host state: %s = %s\n", key.c_str(), value.to_string().c_str());
    for (const auto& [key, value] : session.tree().values())
        std::printf("state: %s = %s\n", key.c_str(), value.to_string().c_str());
    if (auto* audit = session.audit_records())
        for (const auto& r : audit->records())
            std::printf("audit: %s\n", host::audit_line(r).c_str());
    std::printf("audit level received: %lld\n",
                static_cast<long long>(session.audit_level_received()));
}

// The plug-in lets go of a session's objects from background tasks that may
// still run after the session's end: give them a moment to bring the counts
// back to what they were once the plug-in was loaded.
void wait_for_counts(host::stand_in_host& h, const std::map<std::string, uint32_t>& loaded) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (h.counters() != loaded && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void print_registrations(host::stand_in_host& h) {
    for (const auto& [name, value] : h.counters())
        std::printf("counter: %s = %u\n", name.c_str(), value);
    for (const auto& s : h.session_types()) {
        std::printf("session type: \"%s\" registered\n", s.name.c_str());
        if (!s.descriptor) continue;
        uint32_t length = 0;
        const uint8_t* bytes = s.descriptor(&length);
        netbuf packet;
        packet.append_bytes(bytes, length);
        zarnjson::element tree;
        try {
            tree.pop(packet);
            std::printf("descriptor (%u bytes): %s\n", length, tree.to_string().c_str());
        } catch (const tarq::exception& e) {
            std::printf("descriptor (%u bytes) does not decode: %s\n", length, e.what());
        }
    }
}

// The transfers of a session ("file_transfer.run.id_<n>") and their state.
struct transfer_view {
    std::string status, done, size, remote, file, code;
    bool cancelled = false;
};
std::map<std::string, transfer_view> transfer_views(host::host_session& session) {
    std::map<std::string, transfer_view> views;
    const std::string prefix = "file_transfer.run.id_";
    for (const auto& [key, value] : session.tree().values()) {
        if (key.compare(0, prefix.size(), prefix) != 0) continue;
        const std::size_t dot = key.find('.', prefix.size());
        if (dot == std::string::npos) continue;
        const std::string field = key.substr(dot + 1);
        auto& v = views[key.substr(prefix.size(), dot - prefix.size())];
        const std::string text =
            value.kind() == zarnjson::kind_string ? value.string_or_empty() : value.to_string();
        if (field == "status") v.status = text;
        if (field == "progress.done") v.done = text;
        if (field == "progress.size") v.size = text;
        if (field == "remote") v.remote = text;
        if (field == "progress.file") v.file = text;
        if (field == "code") v.code = text;
        if (field == "options" && value.kind() == zarnjson::kind_object)
            if (const auto* c = value.find("cancel")) v.cancelled = c->to_string() != "0";
    }
    return views;
}

// A transfer's progress line: "<status> <done>/<size>[ remote <how the peer
// ended it>]", then " | cancelled: <reason>" and " | file <path>" when known
// (the caller adds " | at <seconds> s").
std::string progress_line(const transfer_view& v) {
    std::string line =
        v.status + " " + v.done + "/" + v.size + (v.remote.empty() ? "" : " remote " + v.remote);
    if (v.cancelled || v.remote == "cancel")
        line += " | cancelled: " + (v.code.empty() ? std::string("no reason given") : v.code);
    if (!v.file.empty()) line += " | file " + v.file;
    return line;
}

// Starts the sends and waits until `expected` transfers have ended, or the
// peer has gone and what was running had a moment to end; false unless they
// all ended.
bool run_transfers(host::host_session& session, const linked_options& options,
                   host::tcp_link& link) {
    if (!options.send_paths.empty()) {
        zarnjson::element paths;
        for (const auto& path : options.send_paths)
            paths.make_array().emplace_back().make_string() = path;
        zarnjson::element reply;
        std::string error;
        if (!session.tree().call_state_callback(options.sync ? "sync" : "send", paths, reply,
                                                error)) {
            std::printf("send refused: %s\n", error.c_str());
            return false;
        }
    }
    using clock = std::chrono::steady_clock;
    constexpr auto after_peer_gone = std::chrono::seconds(2);
    const auto started = clock::now();
    auto end = started + std::chrono::seconds(options.transfer_seconds);
    bool peer_gone = false;
    std::map<std::string, std::string> shown;
    const int expected = std::max(options.transfers, 1);
    for (;;) {
        int ended = 0;
        for (const auto& [number, v] : transfer_views(session)) {
            const std::string line = progress_line(v);
            // The time since the start, for a rate drawn from these lines.
            if (shown[number] != line)
                std::printf("transfer %s: %s | at %.3f s\n", number.c_str(), line.c_str(),
                            std::chrono::duration<double>(clock::now() - started).count());
            shown[number] = line;
            // A sender has ended once the receiver said how it ended, or
            // once it was cancelled here.
            if (v.status == "done" &&
                (options.send_paths.empty() || !v.remote.empty() || v.cancelled))
                ++ended;
        }
        std::fflush(stdout);
        const auto now = clock::now();
        if (ended >= expected) return true;
        if (now >= end) break;
        if (!peer_gone && link.wait_closed(0)) {
            peer_gone = true;
            end = std::min(end, now + after_peer_gone);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf(peer_gone ? "transfers: the peer closed the connection before they ended\n"
                          : "transfers: not ended after %d s\n",
                options.transfer_seconds);
    return false;
}

// One session against the other process: the listening side is the
// operator's, or in a demo the viewing side.
int run_linked(host::stand_in_host& h, bool listen, uint16_t port, const char* port_file,
               const linked_options& options) {
    const auto types = h.session_types();
    if (types.empty()) {
        std::fprintf(stderr, "no session type registered\n");
        return 1;
    }
    int fd = -1;
    if (listen) {
        uint16_t bound = 0;
        const int listener = host::listen_loopback(port, &bound);
        if (listener < 0) {
            std::perror("listen");
            return 1;
        }
        std::printf("listening on 127.0.0.1:%u\n", bound);
        std::fflush(stdout);
        if (port_file) std::ofstream(port_file) << bound << "\n";
        fd = host::accept_one(listener);
        ::close(listener);
    } else {
        fd = host::connect_loopback(port);
    }
    if (fd < 0) {
        std::perror(listen ? "accept" : "connect");
        return 1;
    }
    host::session_options o;
    o.side = options.side >= 0 ? options.side : listen ? 1 : 0;
    const bool operator_default = options.is_demo() ? options.demo.view : listen;
    o.operator_side = options.operator_side >= 0 ? options.operator_side != 0 : operator_default;
    o.connection_id = "demo";
    o.audit_level = options.audit_level;
    o.initial_state = options.state;
    o.keep_outbox = false; // only their count is printed
    o.keep_recordings = false;
    o.record_file = options.record_file;
    o.kept_notices = kept_audit_records;
    if (options.count_records) {
        o.kept_audit_records = 0;
    } else {
        // A long run keeps the newest; the rest is printed where --dump prints them.
        o.kept_audit_records = kept_audit_records;
        if (options.dump)
            o.audit_spill = [](const host::audit_sink::record_t& r) {
                std::printf("audit: %s\n", host::audit_line(r).c_str());
            };
    }
    auto session = host::host_session::create(types[0].factory, o);
    if (!session) return 1;
    if (options.is_demo()) host::prepare_demo_session(*session.get(), options.demo);
    // Before the connection: the peer may start a transfer that asks at once.
    for (const auto& [name, value] : options.answers)
        session->tree().on_request(
            name, [value](const zarnjson::element&, host::pending_reply r) { r.value(value); });
    auto link =
        std::make_shared<host::tcp_link>(fd, *session.get(), session->plugin()->local_version());
    session->set_peer(link);
    if (!session->open_socket()) return 1;
    session->connect();
    if (options.is_demo()) {
        const host::demo_result r = host::run_demo_session(*session.get(), options.demo);
        host::end_demo_session(*session.get());
        if (!options.demo.view) return 0;
        std::printf("view: %llu frames presented", static_cast<unsigned long long>(r.presented));
        if (!options.demo.frames_dir.empty())
            std::printf("; %llu written as PNG, %llu dropped while the writer was busy",
                        static_cast<unsigned long long>(r.written),
                        static_cast<unsigned long long>(r.dropped));
        std::printf("\n");
        if (r.presented == 0) {
            std::fprintf(stderr, "no frame arrived in %d s\n", options.demo.seconds);
            return 1;
        }
        return r.failed == 0 ? 0 : 1;
    }
    // Long enough for both sides' initial commands and start delays; a
    // scripted peer says itself when it is done.
    constexpr int64_t longest_scripted_run_ms = 5 * 60 * 1000;
    if (options.until_closed)
        link->wait_closed(longest_scripted_run_ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    bool transfers_ended = true;
    if (options.transfers > 0 || !options.send_paths.empty())
        transfers_ended = run_transfers(*session.get(), options, *link);
    session->shut_down();
    std::printf("sent %zu buffers\n", session->sent_buffers());
    if (options.count_records)
        if (auto* audit = session->audit_records())
            std::printf("audit records: %zu (counted, not kept)\n", audit->count());
    if (options.dump) dump_session(h, *session.get());
    return transfers_ended ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s <plugin.so> [runtime table version]\n"
                     "       %s <plugin.so> --listen <port> [port file] | --connect <port>\n",
                     argv[0], argv[0]);
        return 2;
    }
    // An arena limit the user set wins.
    if (!std::getenv("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, malloc_arenas);
    if (!tarq::startup(nullptr)) return 1;
    const bool linked =
        argc > 3 && (!std::strcmp(argv[2], "--listen") || !std::strcmp(argv[2], "--connect"));
    host::host_options options;
    if (argc > 2 && !linked) options.table_version = std::atoi(argv[2]);
    linked_options linked_opts;
    const char* port_file = nullptr;
    if (linked) {
        int first = 4;
        if (argc > 4 && std::strncmp(argv[4], "--", 2) != 0) port_file = argv[first++];
        if (!parse_linked(argc, argv, first, linked_opts)) {
            std::fprintf(stderr, "bad options\n");
            return 2;
        }
        // A transfer needs the host's timers (its stall watch, the end of its
        // dialogs) as the host application always offers them.
        const bool transfers = linked_opts.transfers > 0 || !linked_opts.send_paths.empty();
        options.timed_tasks = linked_opts.host_timers || transfers;
        options.echo_log = linked_opts.echo_log;
        options.keep_log = !linked_opts.count_records;
        options.kept_log_lines = kept_log_lines;
        // Lines echoed as they were written are not printed a second time.
        if (!linked_opts.echo_log)
            options.log_spill = [](const std::string& line) {
                std::printf("log: %s\n", line.c_str());
            };
    }
    // A demo's log goes to its file as it is written, so that a host that
    // is killed leaves its last error there; without a file, nowhere.
    std::unique_ptr<host::demo_log_file> demo_log;
    if (linked_opts.is_demo()) {
        options.kept_log_lines = 0;
        options.log_spill = nullptr;
        if (!linked_opts.demo.log_file.empty()) {
            demo_log = std::make_unique<host::demo_log_file>(linked_opts.demo.log_file);
            options.log_spill = [log = demo_log.get()](const std::string& line) {
                log->write(line);
            };
        }
    }
    host::stand_in_host h(options);
    // Lives as long as the plug-in's flag items, which stay bound to it.
    static host::flag_module flags;
    if (!linked_opts.flags.empty()) {
        for (const auto& [name, on] : linked_opts.flags)
            flags.set_override(name, on);
        flags.offer_to(h);
    }

    std::string error;
    const int result = h.load(argv[1], &error);
    if (result < 0) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    std::printf("load_plugin_v4: %d\n", result);
    const std::map<std::string, uint32_t> loaded_counts = h.counters();
    int linked_result = 0;
    if (linked && result == 0)
        linked_result =
            run_linked(h, !std::strcmp(argv[2], "--listen"),
                       static_cast<uint16_t>(std::atoi(argv[3])), port_file, linked_opts);
    if (!linked_opts.is_demo()) {
        if (linked) wait_for_counts(h, loaded_counts);
        for (const auto& line : h.take_log_lines())
            std::printf("log: %s\n", line.c_str());
        if (!options.keep_log)
            std::printf("log lines: %d (counted, not kept)\n", h.calls().log_writer.load());
        print_registrations(h);
    }
    const int code = result == 0 && linked_result == 0 ? 0 : 1;
    if (!linked) return code;
    // A linked run's plug-in may still be finishing background work (a
    // clipboard driver's last task, an idle pool thread) on threads the host
    // cannot join: end the process without running static destructors under
    // them.
    std::fflush(nullptr);
    std::_Exit(code);
}
