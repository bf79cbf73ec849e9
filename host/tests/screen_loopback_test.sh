#!/bin/sh
# Two host processes over loopback TCP, each on its own Xvfb: the sharing one
# shows its display, the viewing one writes what it presents as PNG files.
#   screen_loopback_test.sh <screenrelay_host> <libscreenrelay.so> <frame_compare> <preset> [min PSNR]
# Without a PSNR floor the frame must equal `xwd -root` of the shared display
# byte for byte. The viewer's pointer moves the shared pointer, a window drawn
# later arrives, and the clipboard travels both ways.
set -eu
host=$1 lib=$2 compare=$3 preset=$4 floor=${5:-}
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
  # Both hosts write their logs as they end.
  # A FIFO without a reader would block the writer: a host that has ended reads nothing.
  for c in control share_control; do
    [ -p "$dir/$c" ] && timeout 2 sh -c "echo quit >'$dir/$c'" 2>/dev/null || true
  done
  for p in ${share_pid:-} ${viewer_pid:-}; do
    i=0
    while kill -0 "$p" 2>/dev/null && [ $i -lt 100 ]; do i=$((i + 1)); sleep 0.1; done
  done
  for f in "$dir"/*.out "$dir"/*.log; do [ -f "$f" ] && { echo "== $f"; tail -n 40 "$f"; }; done
  exit 1
}

# A private X server; its display name is left in $display.
start_x() {
  Xvfb -displayfd 3 -screen 0 "$1" -nolisten tcp 3>"$dir/$2.display" >"$dir/$2.xvfb.out" 2>&1 &
  pids="$pids $!"
  i=0
  while [ ! -s "$dir/$2.display" ]; do
    i=$((i + 1)); [ $i -gt 100 ] && fail "Xvfb did not start"; sleep 0.1
  done
  display=":$(cat "$dir/$2.display")"
}

# Retries a command for up to 20 s.
until_ok() {
  i=0
  while ! "$@" >/dev/null 2>&1; do
    i=$((i + 1)); [ $i -gt 100 ] && return 1; sleep 0.2
  done
}

start_x 320x240x24 shared
shared=$display
start_x 200x100x24 viewer
viewer=$display
DISPLAY=$shared xsetroot -solid '#204080'

mkfifo "$dir/control" "$dir/share_control"
mkdir "$dir/frames"
DISPLAY=$shared "$host" "$lib" --listen 0 "$dir/port" --share --seconds 60 \
  --control "$dir/share_control" --log "$dir/share.log" >"$dir/share.out" 2>&1 &
share_pid=$!
pids="$pids $share_pid"
until_ok test -s "$dir/port" || fail "no port"
DISPLAY=$viewer "$host" "$lib" --connect "$(cat "$dir/port")" --view --quality "$preset" \
  --frames "$dir/frames" --control "$dir/control" --seconds 60 --log "$dir/view.log" \
  >"$dir/view.out" 2>&1 &
viewer_pid=$!
pids="$pids $viewer_pid"

# The newest frame against the screen as it is now.
matches() {
  last=$(ls "$dir/frames" | grep '^frame_' | tail -n 1)
  [ -n "$last" ] || return 1
  DISPLAY=$shared xwd -root -silent >"$dir/screen.xwd" || return 1
  if [ -n "$floor" ]; then
    "$compare" "$dir/frames/$last" "$dir/screen.xwd" "$floor"
  else
    "$compare" "$dir/frames/$last" "$dir/screen.xwd"
  fi
}

has_frame() { ls "$dir/frames" | grep -q '^frame_'; }
until_ok has_frame || fail "no frame"
# The viewer's pointer moves the shared one. The sharing side draws its
# pointer into the picture (xwd leaves it out) while the viewer's is elsewhere.
echo "pointer 123 77 0" >"$dir/control"
pointer_at() {
  DISPLAY=$shared xdotool getmouselocation | grep -q '^x:123 y:77 '
}
until_ok pointer_at || fail "pointer not moved: $(DISPLAY=$shared xdotool getmouselocation)"
echo "pointer moved"

until_ok matches || fail "the first frame does not match ($preset): $(matches || true)"
echo "first frame matches"

DISPLAY=$shared xsetroot -solid '#c03020'
DISPLAY=$shared xlogo -geometry 120x90+40+50 &
pids="$pids $!"
sleep 1
until_ok matches || fail "the later window does not arrive: $(matches || true)"
echo "later window arrives"

# The viewer hands its clipboard over when its view gains the focus.
printf 'from-the-viewer' | DISPLAY=$viewer xclip -selection clipboard -i
echo "focus 1" >"$dir/control"
shared_has() {
  [ "$(DISPLAY=$shared xclip -selection clipboard -o 2>/dev/null)" = "$1" ]
}
until_ok shared_has from-the-viewer || fail "viewer clipboard did not reach the shared side"
echo "clipboard viewer -> shared"

# The sharing side learns of the focus from the request after the next update;
# then a copy there on a still screen reaches the viewer when its view loses the focus.
DISPLAY=$shared xsetroot -solid '#30a040'
sleep 1
printf 'from-the-shared-desktop' | DISPLAY=$shared xclip -selection clipboard -i
sleep 1
echo "focus 0" >"$dir/control"
viewer_has() {
  [ "$(DISPLAY=$viewer xclip -selection clipboard -o 2>/dev/null)" = "$1" ]
}
until_ok viewer_has from-the-shared-desktop || fail "shared clipboard did not reach the viewer"
echo "clipboard shared -> viewer"

echo quit >"$dir/control"
wait "$viewer_pid" || fail "viewer exit $?"
grep -q "frames/s" "$dir/view.out" || fail "no progress line"
echo "ok"
