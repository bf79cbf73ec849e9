#!/bin/sh
# Checks the format, then builds and runs every test: the default build, then
# AddressSanitizer with UndefinedBehaviorSanitizer, then the concurrency tests
# under ThreadSanitizer, then a short run of each parser fuzz target.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-format.sh
jobs=$(nproc)
for preset in default asan tsan; do
    echo "== $preset =="
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done
FUZZ_SECONDS=${FUZZ_SECONDS:-30} fuzz/run-smoke.sh
