// Loads a plug-in into the stand-in host and prints what it did: the result of
// load_plugin_v4, its log lines, session types, counters and descriptor.
//   screenrelay_host <plugin.so> [runtime table version]
// With --listen or --connect it also runs one "desktop" session against a
// second host process over a loopback TCP connection and prints the log:
//   screenrelay_host <plugin.so> --listen <port|0> [port file]
//   screenrelay_host <plugin.so> --connect <port>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "foundation/abi/runtime.h"
#include "foundation/base/exception.h"
#include "foundation/io/netbuf.h"
#include "foundation/json/zarnjson.h"
#include "host/host_session.h"
#include "host/stand_in_host.h"
#include "host/tcp_link.h"

namespace {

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

// One session against the other process: the listening side is the operator's.
int run_linked(host::stand_in_host& h, bool listen, uint16_t port, const char* port_file) {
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
    o.side = listen ? 1 : 0;
    o.operator_side = listen;
    o.connection_id = "demo";
    auto session = host::host_session::create(types[0].factory, o);
    if (!session) return 1;
    session->set_peer(
        std::make_shared<host::tcp_link>(fd, *session.get(), session->plugin()->local_version()));
    if (!session->open_socket()) return 1;
    session->connect();
    // Long enough for both sides' initial commands and start delays.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    session->shut_down();
    std::printf("sent %zu buffers\n", session->outbox().size());
    return 0;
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
    if (!tarq::startup(nullptr)) return 1;
    const bool linked =
        argc > 3 && (!std::strcmp(argv[2], "--listen") || !std::strcmp(argv[2], "--connect"));
    host::host_options options;
    if (argc > 2 && !linked) options.table_version = std::atoi(argv[2]);
    host::stand_in_host h(options);

    std::string error;
    const int result = h.load(argv[1], &error);
    if (result < 0) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    std::printf("load_plugin_v4: %d\n", result);
    int linked_result = 0;
    if (linked && result == 0)
        linked_result =
            run_linked(h, !std::strcmp(argv[2], "--listen"),
                       static_cast<uint16_t>(std::atoi(argv[3])), argc > 4 ? argv[4] : nullptr);
    for (const auto& line : h.log_lines())
        std::printf("log: %s\n", line.c_str());
    print_registrations(h);
    return result == 0 && linked_result == 0 ? 0 : 1;
}
