// Shared main of the benchmark programs: starts the runtime without a host.
#include <benchmark/benchmark.h>

#include "foundation/abi/runtime.h"

int main(int argc, char** argv) {
    if (!tarq::startup(nullptr)) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
