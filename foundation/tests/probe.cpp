// A child program for tests that need a process of its own.
//   tarq_probe log <file> <threads> <lines per thread> <cap>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/runtime.h"

namespace {

constexpr tarq::log_ctx probe_log("probe");

int log_mode(int argc, char** argv) {
    if (argc < 6) return 2;
    tarq::set_log_file(argv[2]);
    tarq::set_log_size_cap(std::strtoull(argv[5], nullptr, 10));
    const int threads = std::atoi(argv[3]);
    const int lines = std::atoi(argv[4]);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t, lines] {
            for (int i = 0; i < lines; ++i) TARQ_LOG(probe_log, "thread %1% line %2% of the probe", t, i);
        });
    for (auto& w : workers) w.join();
    std::string controls = "controls";
    for (int c = 1; c < 0x20; ++c) controls += static_cast<char>(c);
    controls += "`\x80\xff";
    tarq::log_write_str(probe_log, 0, controls);
    for (int i = 0; i < 3; ++i) TARQ_LOG(probe_log, "repeated message");
    TARQ_LOG(probe_log, "last line");
    tarq::log_flush();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || !tarq::startup(nullptr)) return 2;
    const std::string mode = argv[1];
    if (mode == "log") return log_mode(argc, argv);
    return 2;
}
