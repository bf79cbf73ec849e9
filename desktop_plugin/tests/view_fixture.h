// Two desktop sockets behind linked stand-in host sessions: A shares its
// desktop through a bare encoder as its shared stream, B views it with the
// plug-in's view runner. jq checks the JSON that B publishes.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "codec/server/encoder.h"
#include "codec/testing/fake_desktop_driver.h"
#include "desktop_plugin/input/create_input_proxy.h"
#include "desktop_plugin/session/desktop_socket.h"
#include "desktop_plugin/session/vask_transport.h"
#include "desktop_plugin/tests/session_fixture.h"
#include "foundation/abi/plugin.h"
#include "foundation/io/packet.h"
#include "host/stand_in_host.h"

namespace desktop_test {

// Packet fields as the socket's commands carry them.
inline std::string pint(int32_t v) {
    std::string s;
    string_packet::push_int32(s, v);
    return s;
}
inline std::string pint64(int64_t v) {
    std::string s;
    string_packet::push_int64(s, v);
    return s;
}
inline std::string pbool(bool v) {
    std::string s;
    string_packet::push_bool(s, v);
    return s;
}
inline std::string pstring(const std::string& v) {
    std::string s;
    string_packet::push_string(s, v);
    return s;
}

// A shared stream without a stream runner: the encoder's bytes leave through
// the socket's transport, and its stop closes that transport as a runner's does.
class encoder_stream final : public desktop::sink, public vask::encoder_ifc::transport {
  public:
    void attach(tarq::refc_obj<desktop_socket::vask_transport> t) {
        transport_ = std::move(t);
        encoder_ = vask::encoder::create(tarq::refc_obj<vask::encoder_ifc::transport>(this));
        vask::encoder_settings s;
        s.control_keyboard = s.control_mouse = s.control_clipboard = true;
        encoder_->set_settings(s);
        encoder_->start();
    }
    // desktop::sink
    void stop() override {
        if (auto e = encoder()) e->stop();
    }
    void received(netbuf& data) override {
        if (auto e = encoder()) e->received(data);
    }
    void update_options(options_map& out) override { out = options; }
    std::string ioctl(const std::string&, const std::string&) override { return {}; }
    void start() override {}
    // vask::encoder_ifc::transport
    void send(netbuf& data) override {
        if (auto t = transport()) t->send(data);
    }
    void close() override {
        tarq::refc_obj<desktop_socket::vask_transport> t;
        tarq::refc_obj<vask::encoder> e;
        {
            std::lock_guard<std::mutex> g(lock_);
            t = std::move(transport_);
            e = std::move(encoder_);
        }
        if (t) t->close();
    }
    void message(const std::string&) override {}
    void user_active(bool) override {}
    void black_screen_end(int32_t*) override {}
    void desktop_driver(uint32_t) override {}
    void region(const vask::Rect&) override {}
    void pause(int32_t*) override {}

  private:
    tarq::refc_obj<vask::encoder> encoder() {
        std::lock_guard<std::mutex> g(lock_);
        return encoder_;
    }
    tarq::refc_obj<desktop_socket::vask_transport> transport() {
        std::lock_guard<std::mutex> g(lock_);
        return transport_;
    }
    std::mutex lock_;
    tarq::refc_obj<desktop_socket::vask_transport> transport_;
    tarq::refc_obj<vask::encoder> encoder_;
};

struct viewing_pair {
    host::stand_in_host host; // translation, named callbacks, the "debug" node
    tarq::refc_obj<vask_test::fake_desktop_driver> driver;
    tarq_abi::ref<host::host_session> a, b;
    desktop_socket* sa = nullptr;
    desktop_socket* sb = nullptr;
    tarq::refc_obj<desktop_socket> keep_a, keep_b;

    struct setup {
        int32_t w = 64, h = 48;
        std::string directory = "/tmp"; // B's session directory
        // Runs on the two sessions' state before the sockets open.
        std::function<void(host::host_session& a, host::host_session& b)> before_open;
    };

    explicit viewing_pair(int32_t w = 64, int32_t h = 48) : viewing_pair(sized(w, h)) {}
    static setup sized(int32_t w, int32_t h) {
        setup s;
        s.w = w;
        s.h = h;
        return s;
    }
    explicit viewing_pair(const setup& how)
        : driver(tarq::make_refc<vask_test::fake_desktop_driver>(how.w, how.h)) {
        plugin::set_host(&host);
        vask::set_input_proxy_factory(vask_impl::create_input_proxy);
        vask::set_desktop_driver_factory([d = driver](const tarq::executor_pair&) {
            return tarq::refc_obj<vask::desktop_driver>(d);
        });
        host::session_options oa, ob;
        ob.side = 1;
        ob.operator_side = true;
        ob.directory = how.directory;
        oa.connection_id = "share";
        a = host::host_session::create(desktop_session::create, oa);
        b = host::host_session::create(desktop_session::create, ob);
        for (const char* key : {"desktop.view", "desktop.view_control", "desktop.stream"})
            b->tree().set_text(key, "true");
        a->tree().set_text("desktop.stream", "true");
        b->tree().set_text("desktop.view_quality", "ZRLE_24");
        if (how.before_open) how.before_open(*a.get(), *b.get());
        host::link_back_to_back(*a.get(), *b.get());
        sa = as_desktop(a->open_socket());
        sb = as_desktop(b->open_socket());
        keep_a = sa;
        keep_b = sb;
        a->connect();
        b->connect();
        // Each side's connection start follows the other's last initial command.
        EXPECT_TRUE(eventually([&] {
            return a->tree().get_text("desktop.ready") == "1" &&
                   b->tree().get_text("desktop.ready") == "1";
        }));
    }
    ~viewing_pair() {
        a->shut_down();
        b->shut_down();
        // The runners end on their codecs' threads and write to the trees until they have gone.
        for (auto* s : {a.get(), b.get()})
            EXPECT_TRUE(eventually(
                [&] {
                    return s->tree().get_text("desktop.active_view") != "1" &&
                           s->tree().get_text("desktop.active_stream") != "1";
                },
                tarq_test::hang_wait));
        vask::set_desktop_driver_factory(nullptr);
        vask::set_input_proxy_factory(nullptr);
        plugin::set_host(nullptr);
    }

    // A shares stream n with the given options and announces it to B.
    tarq::refc_obj<encoder_stream> share(int32_t stream, const desktop::sink::options_map& o = {}) {
        // The announcement goes first: the peer drops bytes of streams it does not know.
        netbuf packet;
        netbuf_packet::push_int32(packet, stream);
        netbuf_packet::push_int32(packet, 0);
        netbuf_packet::push_string(packet, "display_desktop");
        sa->send_packet(packet);
        auto sink = tarq::make_refc<encoder_stream>();
        sink->options = o;
        sa->add_stream(stream, sink, true);
        sink->attach(sa->create_transport(stream, true));
        return sink;
    }
    // "desktop.view.id_<n>." for B's view of the given number.
    static std::string view_key(int32_t n, const std::string& key) {
        return "desktop.view.id_" + std::to_string(n) + "." + key;
    }
};

// True when jq's filter holds for the JSON text (jq -e: the last output is neither false nor
// null).
inline bool jq(const std::string& json, const std::string& filter) {
    char path[] = "/tmp/view_jq_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    ::close(fd);
    std::ofstream(path) << json;
    std::string quoted;
    for (char c : filter)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    const std::string cmd = "jq -e '" + quoted + "' " + path + " >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    std::remove(path);
    return rc == 0;
}

} // namespace desktop_test
