#!/bin/sh
# Two host processes over loopback TCP, one sharing its Xvfb, the other
# viewing it; one of them is killed with SIGKILL. The other must notice the
# end of the connection once, close its socket and let its runner go (the
# sharing side's capture driver, the viewing side's decoder).
#   lost_peer_test.sh <screenrelay_host> <libscreenrelay.so> share|view
# The argument names the side that survives.
set -eu
host=$1 lib=$2 survivor=$3
dir=$(mktemp -d)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$dir"/*.out; do [ -f "$f" ] && { echo "== $f"; grep -v "^log: .*update request" "$f" | tail -n 30; }; done
  exit 1
}
# Retries a command for up to 20 s.
until_ok() {
  i=0
  while ! "$@" >/dev/null 2>&1; do
    i=$((i + 1)); [ $i -gt 100 ] && return 1; sleep 0.2
  done
}

Xvfb -displayfd 3 -screen 0 320x240x24 -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
pids="$pids $!"
until_ok test -s "$dir/display" || fail "Xvfb did not start"
export DISPLAY=":$(cat "$dir/display")"
mkdir "$dir/frames"
"$host" "$lib" --listen 0 "$dir/port" --share --seconds 60 --echo-log >"$dir/share.out" 2>&1 &
share_pid=$!
pids="$pids $share_pid"
until_ok test -s "$dir/port" || fail "no port"
"$host" "$lib" --connect "$(cat "$dir/port")" --view --frames "$dir/frames" --seconds 60 \
  --echo-log >"$dir/view.out" 2>&1 &
view_pid=$!
pids="$pids $view_pid"
has_frame() { ls "$dir/frames" | grep -q '^frame_'; }
until_ok has_frame || fail "no frame"

if [ "$survivor" = share ]; then
  kill -9 "$view_pid"; out=$dir/share.out; released="log: linux_driver: destructor called"
else
  kill -9 "$share_pid"; out=$dir/view.out; released="log: vask_decoder: broken"
fi
noticed() { grep -q "connection to the peer ended" "$out"; }
until_ok noticed || fail "the $survivor side did not notice the lost peer"
gone() { grep -q "$released" "$out"; }
until_ok gone || fail "the $survivor side kept its runner"
[ "$(grep -c "connection to the peer ended" "$out")" = 1 ] || fail "the loss was reported more than once"
echo "the $survivor side noticed the lost peer and released its runner"
