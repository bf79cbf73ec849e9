#!/bin/sh
# The demo's failures end with a clear line and a non-zero status rather than
# hanging or reading as success: a malformed --seconds, a viewer that got no
# frame, and run-demo.sh's argument checks, which come before it installs or
# builds anything (so they print that one line only).
#   demo_failures_test.sh <screenrelay_host> <libscreenrelay.so> <run-demo.sh>
set -eu
host=$1 lib=$2 demo=$3
dir=$(mktemp -d)
share_pid=""
trap '[ -z "$share_pid" ] || kill "$share_pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# expect STATUS TEXT COMMAND...: the command ends with STATUS, saying TEXT.
expect() {
  want=$1 text=$2
  shift 2
  status=0
  timeout 60 "$@" >"$dir/out" 2>&1 || status=$?
  [ "$status" -eq "$want" ] || fail "$* ended with $status, not $want: $(cat "$dir/out")"
  grep -q -- "$text" "$dir/out" || fail "$* did not say '$text': $(cat "$dir/out")"
}

expect 2 "whole number of seconds" "$host" "$lib" --connect 1 --view --seconds 5s
expect 2 "whole number of seconds" "$host" "$lib" --connect 1 --view --seconds 0

for args in "--quality nope" "--seconds 0" "--seconds x1" "--seconds" "--display nodisplay" \
  "--bogus" "transfer --bogus" "transfer /no/such/folder"; do
  # shellcheck disable=SC2086 # the words are the arguments
  expect 2 "run-demo: " sh "$demo" $args
  [ "$(wc -l <"$dir/out")" -eq 1 ] || fail "run-demo.sh $args said more than one line: $(cat "$dir/out")"
done
expect 2 "run-demo: unknown preset: nope; presets: best_quality high_speed ZRLE_24" \
  sh "$demo" --quality nope

# A sharing host on a display that does not exist sends no frame.
DISPLAY=:9871 "$host" "$lib" --listen 0 "$dir/port" --share --seconds 20 >"$dir/share.out" 2>&1 &
share_pid=$!
i=0
while [ ! -s "$dir/port" ]; do
  i=$((i + 1)); [ $i -le 100 ] || fail "no port: $(cat "$dir/share.out")"; sleep 0.1
done
expect 1 "no frame arrived in 2 s" env DISPLAY=:9872 "$host" "$lib" --connect "$(cat "$dir/port")" \
  --view --seconds 2
echo "ok"
