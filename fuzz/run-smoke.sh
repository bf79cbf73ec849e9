#!/bin/sh
# Builds the fuzz targets with clang and runs each for FUZZ_SECONDS seconds (30
# by default) on its seed corpus; new inputs and crash files stay in build/fuzz.
set -eu
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
build=build/fuzz
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
targets="parse_json element_pop packet_pop packet_inflate zrle_inflate ipc_frame json_verify vask_messages vask_encoder decoder decode_zrle decode_raw jpeg_decompress"
for t in $targets; do cmake --build "$build" --target "fuzz_$t" >/dev/null; done
for t in $targets; do
    echo "== fuzz_$t (${seconds}s) =="
    mkdir -p "$build/corpus/$t"
    log="$build/fuzz_$t.log"
    if ! "$build/fuzz_$t" -max_total_time="$seconds" -print_final_stats=0 -artifact_prefix="$build/" \
        "$build/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
        tail -n 40 "$log"
        exit 1
    fi
    tail -n 1 "$log"
done
