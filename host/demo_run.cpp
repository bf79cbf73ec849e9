#include "host/demo_run.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

#include "foundation/abi/input_event.h"
#include "foundation/base/exception.h"
#include "foundation/json/zarnjson.h"
#include "host/host_session.h"
#include "host/png_frames.h"

namespace host {

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int control_poll_ms = 100;

void set_object(host_session& s, const std::string& key, const std::string& json) {
    zarnjson::element e;
    e.parse(json);
    s.tree().set(key, e);
}

uint32_t keysym_of(std::istringstream& in) {
    std::string sym;
    in >> sym;
    return static_cast<uint32_t>(std::strtoul(sym.c_str(), nullptr, 0));
}

// Calls one of the plug-in's host actions as the host's user interface would.
void call_action(host_session& s, const std::string& name, const zarnjson::element& payload) {
    zarnjson::element reply;
    std::string error;
    if (!s.tree().call_state_callback(name, payload, reply, error))
        std::fprintf(stderr, "action %s failed: %s\n", name.c_str(), error.c_str());
}

// The host actions of the control file: its word, the action's name and how
// the rest of the line becomes the payload.
enum class payload_kind { none, number, on_off, json };
struct action_command {
    const char* word;
    const char* action;
    payload_kind payload;
};
constexpr action_command action_commands[] = {
    {"monitor", "monitor", payload_kind::number},               // the view shows monitor N, -1 all
    {"black_screen", "req_black_screen", payload_kind::on_off}, // the shared screen goes black
    {"whiteboard", "local_whiteboard", payload_kind::none},     // the sharing user draws
    {"whiteboard_timeout", "set_whiteboard_timeout", payload_kind::number},
    {"stop", "stop", payload_kind::none}, // ends the view, or the share
};

bool run_action_command(host_session& s, const std::string& word, std::istringstream& in) {
    std::string name = word, rest;
    payload_kind kind = payload_kind::json;
    if (word == "action") {
        in >> name;
    } else {
        const action_command* c = nullptr;
        for (const auto& a : action_commands)
            if (word == a.word) c = &a;
        if (!c) return false;
        name = c->action;
        kind = c->payload;
    }
    std::getline(in >> std::ws, rest);
    zarnjson::element payload;
    switch (kind) {
    case payload_kind::none:
        payload.make_number() = 1;
        break;
    case payload_kind::number:
        payload.make_number() = std::strtoll(rest.c_str(), nullptr, 10);
        break;
    case payload_kind::on_off:
        payload.make_string() = rest == "on" ? "enable" : "disable";
        break;
    case payload_kind::json:
        if (rest.empty()) break;
        try {
            payload.parse(rest);
        } catch (const tarq::exception& e) {
            std::fprintf(stderr, "not JSON: %s (%s)\n", rest.c_str(), e.what());
            return true;
        }
    }
    call_action(s, name, payload);
    return true;
}

// One line of the control file: input for the view the host shows, or one
// of the host's actions.
bool run_command(host_session& s, const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "quit") return false;
    if (word.empty() || run_action_command(s, word, in)) return true;
    auto input = s.frame_input(s.last_input_frame());
    if (!input) {
        std::fprintf(stderr, "no view yet: %s\n", line.c_str());
        return true;
    }
    if (word == "pointer") {
        tarq_abi::Point p{};
        uint32_t buttons = 0;
        in >> p.x >> p.y >> buttons;
        input->pointer(&p, buttons);
    } else if (word == "key") {
        const uint32_t key = keysym_of(in);
        input->key(key, 1);
        input->key(key, 0);
    } else if (word == "keydown" || word == "keyup") {
        // Held keys, so that a combination (Ctrl+C) can be sent.
        input->key(keysym_of(in), word == "keydown" ? 1 : 0);
    } else if (word == "focus") {
        // The view's focus: the viewer sends its clipboard on gaining it and
        // takes the remote one on losing it.
        int on = 0;
        in >> on;
        input->focus(on != 0);
    } else {
        std::fprintf(stderr, "unknown command: %s\n", line.c_str());
    }
    return true;
}

// Reads the control FIFO until told to stop; opened read-write so that a
// writer that comes and goes never ends it.
void read_control(host_session& s, const std::string& path, std::atomic<bool>& running) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        std::perror(path.c_str());
        return;
    }
    std::string pending;
    while (running) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, control_poll_ms) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) continue;
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!run_command(s, line)) running = false;
        }
    }
    ::close(fd);
}

} // namespace

bool parse_demo_options(int argc, char** argv, int first, demo_options& out, std::string& error) {
    for (int i = first; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--share") {
            out.share = true;
        } else if (a == "--view") {
            out.view = true;
        } else if (a == "--quality" && value(v)) {
            out.quality = v;
        } else if (a == "--seconds" && value(v)) {
            int n = 0;
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            if (ec != std::errc() || end != v.data() + v.size() || n <= 0) {
                error = "--seconds needs a whole number of seconds above 0, not \"" + v + "\"";
                return false;
            }
            out.seconds = n;
        } else if (a == "--frames" && value(v)) {
            out.frames_dir = v;
        } else if (a == "--control" && value(v)) {
            out.control = v;
        } else if (a == "--log" && value(v)) {
            out.log_file = v;
        } else {
            error = "unknown or incomplete option: " + a;
            return false;
        }
    }
    return true;
}

void prepare_demo_session(host_session& s, const demo_options& o) {
    if (o.share) {
        // Shares at once when the connection runs, with control, as a host's invitation does.
        s.tree().set_text("desktop.stream", "true");
        s.tree().set_text("desktop.stream_control", "true");
        s.tree().set_text("desktop.clipboard", "true");
        set_object(s, "app_on.connect.desktop", R"({"show":"true","control":"true"})");
    }
    if (o.view) {
        s.tree().set_text("desktop.view", "true");
        s.tree().set_text("desktop.view_control", "true");
        s.tree().set_text("desktop.view_quality", o.quality);
        s.tree().set_text("desktop.clipboard", "true");
        s.tree().set_text("desktop.clipboard_view", "true");
    }
}

demo_result run_demo_session(host_session& s, const demo_options& o) {
    // Frames keep the hook after this returns, so it holds its own counter
    // and writer.
    auto presented = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<stand_in::frame_writer> writer;
    if (o.view && !o.frames_dir.empty())
        writer = std::make_shared<stand_in::frame_writer>(o.frames_dir);
    if (o.view) {
        s.set_present_hook([presented, writer](const std::string&, stand_in::memory_frame& frame) {
            const uint64_t n = presented->fetch_add(1) + 1;
            if (writer) writer->offer(n, frame);
        });
    }
    std::atomic<bool> running{true};
    std::thread control;
    if (!o.control.empty()) control = std::thread([&] { read_control(s, o.control, running); });

    const auto start = clock_type::now();
    uint64_t last_frames = 0;
    for (int second = 1; second <= o.seconds && running; ++second) {
        std::this_thread::sleep_until(start + std::chrono::seconds(second));
        const uint64_t frames = presented->load();
        if (o.view)
            std::printf("view: %llu frames, %llu bytes received, %llu frames/s\n",
                        static_cast<unsigned long long>(frames),
                        static_cast<unsigned long long>(s.bytes_received()),
                        static_cast<unsigned long long>(frames - last_frames));
        else
            std::printf("share: %llu bytes sent\n",
                        static_cast<unsigned long long>(s.bytes_sent()));
        std::fflush(stdout);
        last_frames = frames;
    }
    running = false;
    if (control.joinable()) control.join();
    s.set_present_hook(nullptr);
    demo_result result;
    result.presented = presented->load();
    if (writer) {
        writer->finish();
        result.written = writer->written();
        result.dropped = writer->dropped();
        result.failed = writer->failed();
    }
    return result;
}

void end_demo_session(host_session& s) {
    s.shut_down();
    // The runners end on their codecs' threads and write to the session's
    // state until they have gone; the state must outlive them.
    constexpr int wait_steps = 500, step_ms = 10;
    for (int i = 0; i < wait_steps; ++i) {
        if (s.tree().get_text("desktop.active_view") != "1" &&
            s.tree().get_text("desktop.active_stream") != "1")
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    std::fprintf(stderr, "runners still running at the end\n");
}

namespace {

// Lines every connection logs by design, with why.
struct expected_line {
    const char* contains;
    const char* why;
};
constexpr expected_line expected_lines[] = {
    {"'remote_stream_play'",
     "each side says \"play\" as it starts, before the other has a view to tell"},
    {"query_all_monitor_resoltuions failed",
     "Linux offers no resolution list, so the peer gets none"},
    {"the connection stays (:Error in 'get')",
     "a share starts with \"res_black_screen\" 0, which reaches the viewer before its view"},
};

} // namespace

demo_log_file::demo_log_file(const std::string& path) : file_(std::fopen(path.c_str(), "w")) {
    if (!file_) {
        std::perror(path.c_str());
        return;
    }
    // Each line reaches the file at once: a host killed keeps its last error there.
    std::setvbuf(file_, nullptr, _IOLBF, 0);
}

demo_log_file::~demo_log_file() {
    if (file_) std::fclose(file_);
}

void demo_log_file::write(const std::string& line) {
    const char* why = nullptr;
    for (const auto& e : expected_lines)
        if (line.find(e.contains) != std::string::npos) why = e.why;
    std::lock_guard<std::mutex> g(lock_);
    if (!file_) return;
    if (why)
        std::fprintf(file_, "%s [expected: %s]\n", line.c_str(), why);
    else
        std::fprintf(file_, "%s\n", line.c_str());
}

} // namespace host
