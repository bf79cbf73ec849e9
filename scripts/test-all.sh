#!/bin/sh
# Checks the format and, with clang's thread-safety analysis, the transfer
# engine's locking, then builds and runs every test: the default build, then
# AddressSanitizer with UndefinedBehaviorSanitizer, then the concurrency tests
# under ThreadSanitizer, then a short run of each parser fuzz target. Stops at
# the first stage that fails; the last line sums up each stage and its time.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
summary=""
started=$(date +%s)

# Runs one stage; on failure prints the summary and exits with its status.
stage() {
  name=$1; shift
  t0=$(date +%s)
  status=0
  "$@" || status=$?
  t=$(($(date +%s) - t0))
  if [ $status -eq 0 ]; then
    summary="$summary $name passed (${t} s),"
  else
    summary="$summary $name FAILED (${t} s),"
    echo "test-all:${summary%,}; total $(($(date +%s) - started)) s"
    exit $status
  fi
}

# Chained by hand: set -e does not hold inside a function run as "f || ...".
build_and_test() {
  echo "== $1 =="
  cmake --preset "$1" >/dev/null &&
    cmake --build --preset "$1" -j "$jobs" &&
    ctest --preset "$1" -j "$jobs"
}

# Compiles only: the analysis's errors are the result.
build_only() {
  echo "== $1 =="
  cmake --preset "$1" >/dev/null &&
    cmake --build --preset "$1" -j "$jobs"
}

jobs=$(nproc)
stage format scripts/check-format.sh
stage thread-safety build_only thread-safety
for preset in default asan tsan; do
  stage "$preset" build_and_test "$preset"
done
stage fuzz env FUZZ_SECONDS="${FUZZ_SECONDS:-30}" fuzz/run-smoke.sh
echo "test-all:${summary%,}; total $(($(date +%s) - started)) s"
