#!/bin/sh
# Builds the fuzz targets with clang and runs them side by side, each for
# FUZZ_SECONDS seconds (30 by default) on its seed corpus; new inputs and crash
# files (named after their target) stay in build/fuzz.
set -eu
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
build=build/fuzz
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
targets="parse_json element_pop packet_pop packet_inflate zrle_inflate ipc_frame json_verify vask_messages vask_encoder decoder decode_zrle decode_raw jpeg_decompress"
# One build call, so ninja builds the targets side by side.
cmake --build "$build" --target $(printf 'fuzz_%s ' $targets) >/dev/null
# The targets run side by side, each a process of its own with its own log.
set --
for t in $targets; do
    mkdir -p "$build/corpus/$t"
    "$build/fuzz_$t" -max_total_time="$seconds" -print_final_stats=0 -artifact_prefix="$build/fuzz_$t-" \
        "$build/corpus/$t" "fuzz/corpus/$t" >"$build/fuzz_$t.log" 2>&1 &
    set -- "$@" $!
done
failed=0
for t in $targets; do
    echo "== fuzz_$t (${seconds}s) =="
    if wait "$1"; then
        tail -n 1 "$build/fuzz_$t.log"
    else
        tail -n 40 "$build/fuzz_$t.log"
        failed=1
    fi
    shift
done
exit $failed
