// Two stand-in host sessions back to back whose side "a" shares its desktop:
// a private Xvfb (two screens under Xinerama), the Linux drivers, and a peer
// that registers a recording viewer when "display_desktop" names a stream.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop_plugin/session/socket_session.h"
#include "desktop_plugin/session/vask_transport.h"
#include "desktop_plugin/tests/session_fixture.h"
#include "foundation/io/packet.h"
#include "foundation/testing/log_capture.h"
#include "linux/platform.h"
#include "linux/testing/xvfb_server.h"

namespace sharing_test {

using desktop_test::eventually;

// Records commands; a "display_desktop" with a stream id gets a recording
// viewer before the stream's first bytes arrive (same delivery thread).
class peer_commands final : public desktop::command_handler {
  public:
    // Runs on the delivery thread while the test reads from its own, so the list is locked.
    void handle(desktop_socket& socket, const std::string& name, netbuf& args) override {
        // Copied first because the pops below consume args, and the record should hold the full
        // arguments.
        const std::string raw = args.to_string();
        if (name == "display_desktop" && socket.session().rfb_framing) {
            int32_t colour = 0, stream = 0;
            // Pops run from the tail, so the colour comes off before the stream id although it
            // stands behind it in the packet.
            netbuf_packet::pop_int32(args, colour);
            netbuf_packet::pop_int32(args, stream);
            // Registered before the command is recorded: a test that sees "display_desktop" in the
            // list can rely on the viewer being in place. All streams share this one viewer, so
            // their bytes collect in one list.
            socket.add_stream(stream, viewer, false);
        }
        std::lock_guard<std::mutex> g(lock_);
        seen_.push_back({name, raw});
    }
    std::vector<desktop_test::seen_command> seen() const {
        std::lock_guard<std::mutex> g(lock_);
        return seen_;
    }
    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& c : seen())
            n += c.name == name;
        return n;
    }
    // Answers null when no such command came. Otherwise the pointer leads to a single copy that
    // the next successful call overwrites, whatever its name, so copy the result before asking for
    // another.
    const desktop_test::seen_command* last(const std::string& name) const {
        std::lock_guard<std::mutex> g(lock_);
        for (auto it = seen_.rbegin(); it != seen_.rend(); ++it)
            if (it->name == name) {
                last_ = *it;
                return &last_;
            }
        return nullptr;
    }
    tarq::refc_obj<desktop_test::recording_sink> viewer =
        tarq::make_refc<desktop_test::recording_sink>();

  private:
    mutable std::mutex lock_;
    std::vector<desktop_test::seen_command> seen_;
    mutable desktop_test::seen_command last_;
};

class sharing : public testing::Test {
  protected:
    // The X server starts once for the whole suite and its tests share it. The display environment
    // needs the server's display name, so the order is fixed, and the teardown runs in reverse.
    static void SetUpTestSuite() {
        server_ = new vask_linux_test::xvfb_server(std::vector<std::string>{
            "+xinerama", "-screen", "0", "1920x1080x24", "-screen", "1", "1280x1024x24"});
        env_ = new vask_linux_test::display_env(server_->display());
        vask_linux::install_drivers();
    }
    static void TearDownTestSuite() {
        delete env_;
        delete server_;
    }

    void SetUp() override {
        ASSERT_TRUE(server_->started());
        host::session_options oa, ob;
        // The sharing side is the client here and b is the operator, the other way round from the
        // linked pair of the session tests.
        oa.side = 1;
        oa.operator_side = false;
        ob.operator_side = true;
        a = host::host_session::create(desktop_session::create, oa);
        b = host::host_session::create(desktop_session::create, ob);
        host::link_back_to_back(*a.get(), *b.get());
        sa = desktop_test::as_desktop(a->open_socket());
        sb = desktop_test::as_desktop(b->open_socket());
        // As there, the recorders are installed before connect, so no command can pass unrecorded.
        sa->set_command_handler(at_a);
        sb->set_command_handler(at_b);
        a->connect();
        b->connect();
        a->tree().set_text("desktop.stream", "true");
    }
    void TearDown() override {
        // Both sessions are shut down but still referenced, so a's tree can be read while the wait
        // below runs.
        a->shut_down();
        b->shut_down();
        // Every runner of the test has closed and gone.
        EXPECT_TRUE(eventually([&] { return a->tree().get_text("desktop.active_stream") != "1"; },
                               tarq_test::hang_wait));
    }

    // Log lines holding part since the test began.
    std::size_t logged(const std::string& part) const {
        // Counts lines, not matches: a line holding the text twice adds one.
        std::size_t n = 0;
        for (const auto& l : logs.lines())
            n += l.find(part) != std::string::npos;
        return n;
    }

    // The host action "stream" on side a; answers the stream node's path.
    std::string share(const std::map<std::string, std::string>& options = {}) {
        zarnjson::element payload;
        auto& m = payload.make_object();
        // Every option is passed as a JSON string, numbers and flags included.
        for (const auto& [k, v] : options)
            m[k].make_string() = v;
        zarnjson::element out;
        std::string error;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has
        // to return one.
        EXPECT_TRUE(a->tree().call_state_callback("stream", payload, out, error)) << error;
        // Read after the callback, which has to have named the new node by then. A later share may
        // change "desktop.last", so keep the returned path.
        return "desktop." + a->tree().get_text("desktop.last");
    }
    // The answer is dereferenced unchecked, so a share must already be running.
    desktop::sink& shared() { return *sa->share_sink(false); }
    // The stream node's published "options", through jq.
    std::string jq(const std::string& node, const std::string& filter) {
        zarnjson::element options;
        if (!a->tree().get(node + ".options", options)) return "<none>";
        char path[] = "/tmp/sharing_options_XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) return "<tmp>";
        const std::string text = options.to_string();
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        // The filter stands between single quotes for the shell and must not contain one itself.
        // If jq rejects it, its message goes to stderr and the answer is an empty string.
        const std::string command = "jq -c '" + filter + "' " + path;
        std::string out;
        if (FILE* p = popen(command.c_str(), "r")) {
            char buffer[512];
            for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;)
                out.append(buffer, n);
            pclose(p);
        }
        // Only after pclose, which waits for jq to finish with the file.
        unlink(path);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    // How many times a key was written from now on.
    std::shared_ptr<std::atomic<int>> count_writes(const std::string& key) {
        // The watch holds the counter too, so a write reported after the test has dropped its copy
        // still finds it alive.
        auto n = std::make_shared<std::atomic<int>>(0);
        a->tree().add_watch(key, [n, key](const std::string& k, const zarnjson::element&) {
            // Counts the exact key only, in case the watch reports others.
            if (k == key) n->fetch_add(1);
        });
        return n;
    }

    // Declared before the sessions, so it is built first and destroyed last, and lines logged
    // while they go away are still captured.
    tarq_test::log_capture logs;
    static vask_linux_test::xvfb_server* server_;
    static vask_linux_test::display_env* env_;
    tarq_abi::ref<host::host_session> a, b;
    desktop_socket* sa = nullptr;
    desktop_socket* sb = nullptr;
    tarq::refc_obj<peer_commands> at_a = tarq::make_refc<peer_commands>();
    tarq::refc_obj<peer_commands> at_b = tarq::make_refc<peer_commands>();
};

// inline lets several test sources include this header without defining the statics twice.
inline vask_linux_test::xvfb_server* sharing::server_ = nullptr;
inline vask_linux_test::display_env* sharing::env_ = nullptr;

} // namespace sharing_test
