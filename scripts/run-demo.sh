#!/bin/sh
# The main job: one stand-in host shares an X desktop, a second one views it
# over loopback TCP, writes each frame it presents as a PNG file and prints a
# progress line every second (frames, bytes, frame rate).
#   scripts/run-demo.sh [--quality <preset>] [--display <:n>] [--seconds <n>] [--frames <dir>]
# Without --display it shares a private Xvfb with a clock and a logo on it.
# The viewer runs on a private Xvfb of its own, so the two clipboards stay apart.
#   scripts/run-demo.sh load   loads the plug-in and prints what it registered
#   scripts/run-demo.sh link   two hosts exchange their start-up commands only
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
host=build/default/host/screenrelay_host
lib=build/default/desktop_plugin/libscreenrelay.so

case "${1:-}" in
load) exec "$host" "$lib" ;;
link) exec sh host/tests/two_process_demo.sh "$host" "$lib" ;;
esac

quality=ZRLE_24 display="" seconds=10 frames=""
while [ $# -gt 0 ]; do
  case "$1" in
  --quality) quality=$2; shift 2 ;;
  --display) display=$2; shift 2 ;;
  --seconds) seconds=$2; shift 2 ;;
  --frames) frames=$2; shift 2 ;;
  *) echo "usage: $0 [--quality <preset>] [--display <:n>] [--seconds <n>] [--frames <dir>]" >&2
     exit 2 ;;
  esac
done

work=$(mktemp -d)
[ -n "$frames" ] || frames=build/demo-frames
mkdir -p "$frames"
rm -f "$frames"/frame_*.png
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# A private X server; its name is left in $x_display.
start_x() {
  Xvfb -displayfd 3 -screen 0 "$1" -nolisten tcp 3>"$work/$2.display" >"$work/$2.xvfb" 2>&1 &
  pids="$pids $!"
  while [ ! -s "$work/$2.display" ]; do sleep 0.1; done
  x_display=":$(cat "$work/$2.display")"
}

if [ -z "$display" ]; then
  start_x 1024x768x24 shared
  display=$x_display
  DISPLAY=$display xsetroot -solid '#204080'
  DISPLAY=$display xclock -update 1 -geometry 300x300+60+60 >/dev/null 2>&1 &
  pids="$pids $!"
  DISPLAY=$display xlogo -geometry 240x180+500+300 >/dev/null 2>&1 &
  pids="$pids $!"
fi
start_x 640x480x24 viewer
viewer=$x_display

echo "sharing $display, viewing with $quality for $seconds s; frames in $frames"
DISPLAY=$display "$host" "$lib" --listen 0 "$work/port" --share --seconds $((seconds + 5)) \
  --log "$frames/share.log" >"$work/share.out" 2>&1 &
share_pid=$!
pids="$pids $share_pid"
while [ ! -s "$work/port" ]; do sleep 0.1; done
DISPLAY=$viewer "$host" "$lib" --connect "$(cat "$work/port")" --view --quality "$quality" \
  --frames "$frames" --seconds "$seconds" --log "$frames/view.log"
kill "$share_pid" 2>/dev/null || true
echo "$(ls "$frames" | grep -c '^frame_') frames written to $frames"
