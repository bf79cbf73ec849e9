#!/bin/sh
# The demo's failures end with a clear line and a non-zero status rather than
# hanging or reading as success: a malformed --seconds, a viewer that got no
# frame, and run-demo.sh's argument checks, which come before it installs or
# builds anything (so they print that one line only), and a sharing host
# killed during the demo.
#   demo_failures_test.sh <screenrelay_host> <libscreenrelay.so> <run-demo.sh>
set -eu
host=$1 lib=$2 demo=$3
dir=$(mktemp -d)
share_pid="" demo_pid=""
# The demo's own trap ends its hosts and X servers.
trap 'for p in $share_pid $demo_pid; do kill "$p" 2>/dev/null || true; done; wait; rm -rf "$dir"' EXIT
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

# A sharing host on a display that does not exist sends no frame, and its
# log names the capture driver as what failed.
DISPLAY=:9871 "$host" "$lib" --listen 0 "$dir/port" --share --seconds 20 --log "$dir/share.log" \
  >"$dir/share.out" 2>&1 &
share_pid=$!
i=0
while [ ! -s "$dir/port" ]; do
  i=$((i + 1)); [ $i -le 100 ] || fail "no port: $(cat "$dir/share.out")"; sleep 0.1
done
expect 1 "no frame arrived in 2 s" env DISPLAY=:9872 "$host" "$lib" --connect "$(cat "$dir/port")" \
  --view --seconds 2
grep -q "cannot create desktop driver: .*'XOpenDisplay' (called in 'linux_driver'): \[:9871\]" \
  "$dir/share.log" || fail "the driver's display error does not name it: $(cat "$dir/share.log")"
kill "$share_pid" 2>/dev/null || true
wait "$share_pid" 2>/dev/null || true
share_pid=""

# The sharing host killed during the demo: the run fails and says so, and no
# line that every connection logs is shown as the last error. Run from another
# folder, its relative paths are that folder's.
built=$(dirname "$(dirname "$host")")
(cd "$dir" && exec sh "$demo" --built "$built" --logs logs --frames frames --seconds 20) \
  >"$dir/demo.out" 2>&1 &
demo_pid=$!
i=0
until grep -q '^view: ' "$dir/demo.out"; do
  kill -0 "$demo_pid" 2>/dev/null || fail "the demo ended before a view line: $(cat "$dir/demo.out")"
  i=$((i + 1)); [ $i -le 300 ] || fail "no view line in 30 s: $(cat "$dir/demo.out")"; sleep 0.1
done
# The sharing host is the demo's own child.
sharer=$(ps -o pid=,args= --ppid "$demo_pid" | awk '/ --share / { print $1 }')
[ -n "$sharer" ] || fail "no sharing host under the demo: $(ps -o pid=,args= --ppid "$demo_pid")"
kill -9 "$sharer"
status=0
wait "$demo_pid" || status=$?
[ "$status" -ne 0 ] || fail "the demo passed with its sharer killed: $(cat "$dir/demo.out")"
[ -s "$dir/logs/share.log" ] || fail "the relative --logs was not the caller's: $(cat "$dir/demo.out")"
grep -q "the sharing host ended during the share (killed by signal 9)" "$dir/demo.out" ||
  fail "the demo did not say the sharer died: $(cat "$dir/demo.out")"
! grep -q "frames written" "$dir/demo.out" || fail "the demo ended as normal: $(cat "$dir/demo.out")"
! grep "last error" "$dir/demo.out" | grep -q "a filter that does not parse" ||
  fail "a line every share logs shown as the last error: $(cat "$dir/demo.out")"
echo "ok"
