// Loads a plug-in into the stand-in host and prints what it did: the result of
// load_plugin_v4, its log lines, session types, counters and descriptor.
//   screenrelay_host <plugin.so> [runtime table version]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/abi/runtime.h"
#include "foundation/base/exception.h"
#include "foundation/io/netbuf.h"
#include "foundation/json/zarnjson.h"
#include "host/stand_in_host.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <plugin.so> [runtime table version]\n", argv[0]);
        return 2;
    }
    if (!tarq::startup(nullptr)) return 1;
    host::host_options options;
    if (argc > 2) options.table_version = std::atoi(argv[2]);
    host::stand_in_host h(options);

    std::string error;
    const int result = h.load(argv[1], &error);
    if (result < 0) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    std::printf("load_plugin_v4: %d\n", result);
    for (const auto& line : h.log_lines())
        std::printf("log: %s\n", line.c_str());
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
    return result == 0 ? 0 : 1;
}
