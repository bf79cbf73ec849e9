#!/bin/sh
# The main job: one stand-in host shares an X desktop, a second one views it
# over loopback TCP, writes each frame it presents as a PNG file and prints a
# progress line every second (frames, bytes, frame rate).
#   scripts/run-demo.sh [--quality <preset>] [--display <:n>] [--seconds <n>] [--frames <dir>]
# Without --display it shares a private Xvfb with a clock and a logo on it.
# The viewer runs on a private Xvfb of its own, so the two clipboards stay apart.
#   scripts/run-demo.sh load   loads the plug-in and prints what it registered
#   scripts/run-demo.sh link   two hosts exchange their start-up commands only
#   scripts/run-demo.sh transfer [FOLDER]   one host sends FOLDER (default: a generated
#                              tree of 200 MiB) to a second one, with a progress bar
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
host=build/default/host/screenrelay_host
lib=build/default/desktop_plugin/libscreenrelay.so

# Two hosts with libfileferry over loopback TCP; the bar follows the sending
# transfer's "progress.done" and "progress.size" as the host prints them.
transfer_demo() {
  ft=build/default/ft_session/libfileferry.so
  work=$(mktemp -d) receiver=""
  trap 'kill "$receiver" 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM
  folder=${1:-}
  if [ -z "$folder" ]; then
    folder=$work/demo-folder
    mkdir -p "$folder/photos" "$folder/notes"
    head -c 134217728 /dev/urandom >"$folder/photos/big.raw"
    head -c 67108864 /dev/zero >"$folder/disk image.img"
    for i in $(seq 1 200); do head -c 4096 /dev/urandom >"$folder/notes/note-$i.txt"; done
  fi
  folder=$(cd "$folder" && pwd)
  received=build/demo-received
  rm -rf "$received"
  mkdir -p "$received"
  received=$(cd "$received" && pwd)
  "$host" "$ft" --listen 0 "$work/port" --set 'file_transfer.recv="true"' \
    --set "file_transfer.destination=\"$received\"" \
    --answer 'file_transfer.show_transfer={"action":"save"}' \
    --answer 'file_transfer.transfer_done={}' --answer 'file_transfer.transfer_done_saved_=""' \
    --transfers 1 --transfer-seconds 600 >"$work/receiver.out" 2>&1 &
  receiver=$!
  while [ ! -s "$work/port" ]; do sleep 0.1; done
  echo "sending $folder to $received"
  "$host" "$ft" --connect "$(cat "$work/port")" --set 'file_transfer.send="true"' \
    --send "$folder" --transfer-seconds 600 2>&1 | tee "$work/sender.out" |
    awk '/^transfer [0-9]+: / {
           split($4, p, "/"); if (p[2] + 0 <= 0) next
           if ($3 == "done") p[1] = p[2]  # folders count a little towards the size only
           n = int(40 * p[1] / p[2]); bar = ""
           for (i = 0; i < 40; i++) bar = bar (i < n ? "#" : ".")
           printf "\r[%s] %3d%%  %.1f / %.1f MB  %s", bar, 100 * p[1] / p[2], p[1] / 1e6,
             p[2] / 1e6, $3
           fflush()
         }
         END { print "" }'
  wait "$receiver"
  grep -q "remote saved" "$work/sender.out" ||
    { echo "the receiver did not save the folder"; exit 1; }
  diff -r "$folder" "$received/$(basename "$folder")" && echo "received whole in $received"
}

case "${1:-}" in
load) exec "$host" "$lib" ;;
link) exec sh host/tests/two_process_demo.sh "$host" "$lib" ;;
transfer) shift; transfer_demo "$@"; exit ;;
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
