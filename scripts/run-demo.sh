#!/bin/sh
# The main job: one stand-in host shares an X desktop, a second one views it
# over loopback TCP, writes the frames it presents as PNG files and prints a
# progress line every second (frames, bytes, frame rate).
#   scripts/run-demo.sh [--quality <preset>] [--display <:n>] [--seconds <n>] [--frames <dir>]
# Without --display it shares a private Xvfb with a clock and a logo on it.
# The viewer runs on a private Xvfb of its own, so the two clipboards stay apart.
#   scripts/run-demo.sh load   loads the plug-in and prints what it registered
#   scripts/run-demo.sh link   two hosts exchange their start-up commands only
#   scripts/run-demo.sh transfer [--send] [FOLDER]   one host synchronises FOLDER
#                              (default: a generated tree of 200 MiB) to a second one,
#                              with a progress bar; --send sends it instead
# Both hosts' logs stay in build/demo-logs/. For a test, --built DIR runs the
# desktop demo with the hosts of an existing build folder (no install, no
# build) and --logs DIR keeps the logs there.
set -eu
# Paths the caller gives are the caller's, wherever it runs this from.
caller=$(pwd)
from_caller() { case $1 in /*) printf '%s\n' "$1" ;; *) printf '%s\n' "$caller/$1" ;; esac; }
cd "$(dirname "$0")/.."
logs=build/demo-logs

# The preset names, from the codec's own table.
presets=$(sed -n 's/^    {"\([A-Za-z0-9_]*\)", .*/\1/p' codec/common/quality_presets.cpp)

usage() {
  cat <<EOF
usage: $0 [--quality PRESET] [--display :N] [--seconds N] [--frames DIR] [--logs DIR] [--built DIR]
       $0 transfer [--send] [FOLDER]
       $0 load | link
presets: $(echo $presets)
EOF
}

say() { echo "run-demo: $*" >&2; }
bad_usage() { say "$* (see $0 --help)"; exit 2; }

# The last line of each file that reads as a failure; lines marked as
# expected are the connection's normal course.
last_errors() {
  for f in "$@"; do
    [ -s "$f" ] || continue
    line=$(grep -i -E '\b(err|error|fail|failed|cannot|refused|unable|no frame|not ended)\b' "$f" | grep -v '\[expected:' |
      tail -n 1) || true
    [ -z "$line" ] || echo "  last error in $f: $line" >&2
  done
}

is_count() { case "$1" in '' | *[!0-9]* | 0*) return 1 ;; esac }

build() {
  scripts/install-deps.sh
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$(nproc)"
  mkdir -p "$logs"
}
host=build/default/host/screenrelay_host
lib=build/default/desktop_plugin/libscreenrelay.so

# Lets a process end on its own for up to $2 tenths of a second; false if it did not.
ends_within() {
  i=0
  while kill -0 "$1" 2>/dev/null; do
    i=$((i + 1)); [ $i -le "$2" ] || return 1; sleep 0.1
  done
}

# ---- The transfer demo -----------------------------------------------------

# Compares the received tree with the sent one by what the transfer carries:
# every folder and regular file by name, every file's bytes, and in a
# synchronisation each file's modification time. Prints what it does not carry.
check_received() {
  src=$1 dst=$2 sync=$3
  entries() {
    (cd "$1" && find . \( -type d -o -type f \) ! -name .file.sync.dat -print | LC_ALL=C sort)
  }
  entries "$src" >"$work/sent.list"
  # A link in the tree may arrive as a copy of its target: not an extra entry.
  (cd "$src" && find . -type l -print | LC_ALL=C sort) >"$work/links.list"
  entries "$dst" | LC_ALL=C comm -23 - "$work/links.list" >"$work/received.list"
  ok=true
  missing=$(LC_ALL=C comm -23 "$work/sent.list" "$work/received.list" | wc -l)
  extra=$(LC_ALL=C comm -13 "$work/sent.list" "$work/received.list" | wc -l)
  [ "$missing" -eq 0 ] || { ok=false; say "$missing sent entries are missing, e.g. $(
    LC_ALL=C comm -23 "$work/sent.list" "$work/received.list" | head -n 1)"; }
  [ "$extra" -eq 0 ] || { ok=false; say "$extra entries were not sent, e.g. $(
    LC_ALL=C comm -13 "$work/sent.list" "$work/received.list" | head -n 1)"; }
  differ=0 times=0 modes=0
  while IFS= read -r f; do
    [ -f "$dst/$f" ] || continue
    if [ -f "$src/$f" ] && ! cmp -s "$src/$f" "$dst/$f"; then
      differ=$((differ + 1)); [ $differ -gt 1 ] || say "content differs: $f"
    fi
    [ "$(stat -c %Y "$src/$f")" = "$(stat -c %Y "$dst/$f")" ] || times=$((times + 1))
    [ "$(stat -c %a "$src/$f")" = "$(stat -c %a "$dst/$f")" ] || modes=$((modes + 1))
  done <"$work/sent.list"
  [ $differ -eq 0 ] || ok=false
  links=$(wc -l <"$work/links.list")
  others=$(cd "$src" && find . ! -type d ! -type f ! -type l -print | wc -l)
  not_carried=""
  if [ "$sync" = yes ]; then
    [ $times -eq 0 ] || { ok=false; say "the modification times of $times files differ"; }
  else
    [ $times -eq 0 ] || not_carried="$not_carried, the modification times of $times files"
  fi
  [ "$modes" -eq 0 ] || not_carried="$not_carried, the permission modes of $modes files"
  [ "$links" -eq 0 ] || not_carried="$not_carried, $links symbolic links (as links)"
  [ "$others" -eq 0 ] || not_carried="$not_carried, $others special files"
  [ -z "$not_carried" ] || echo "not carried (a transfer does not promise them): ${not_carried#, }"
  $ok
}

# Two hosts with libfileferry over loopback TCP. The bar follows the sending
# transfer's progress lines. A synchronisation resumes the part files an
# interrupted run left in the destination.
transfer_demo() {
  mode=sync folder=""
  while [ $# -gt 0 ]; do
    case "$1" in
    --send) mode=send; shift ;;
    -h | --help) usage; exit 0 ;;
    -*) bad_usage "unknown option: $1" ;;
    *) [ -z "$folder" ] || bad_usage "one folder only"; folder=$(from_caller "$1"); shift ;;
    esac
  done
  [ -z "$folder" ] || [ -d "$folder" ] || bad_usage "not a folder: $folder"
  build
  ft=build/default/ft_session/libfileferry.so
  work=$(mktemp -d) receiver="" sender=""
  # The receiver first, so that it keeps its part files rather than ending
  # the transfer when the sender goes.
  end_hosts() { for p in $receiver $sender; do kill "$p" 2>/dev/null || true; done; }
  interrupted() {
    end_hosts
    echo
    say "interrupted; run the same command again to resume from the part files in $received"
    exit 130
  }
  trap 'end_hosts; rm -rf "$work"' EXIT
  trap interrupted INT TERM
  if [ -z "$folder" ]; then
    # Kept between runs, so that a second run can resume the first.
    folder=build/demo-folder
    if [ ! -f "$folder/.complete" ]; then
      rm -rf "$folder"
      mkdir -p "$folder/photos" "$folder/notes"
      head -c 134217728 /dev/urandom >"$folder/photos/big.raw"
      head -c 67108864 /dev/zero >"$folder/disk image.img"
      for i in $(seq 1 200); do head -c 4096 /dev/urandom >"$folder/notes/note-$i.txt"; done
      : >"$folder/.complete"
    fi
  fi
  folder=$(cd "$folder" && pwd)
  received=build/demo-received
  # A plain send receives into a new folder of its own and cannot resume:
  # start it empty. A synchronisation resumes what it finds.
  [ "$mode" = sync ] || rm -rf "$received"
  mkdir -p "$received"
  received=$(cd "$received" && pwd)
  parts=$(find "$received" -name '*.file_part' -type f | wc -l)
  [ "$parts" -eq 0 ] || echo "resuming $parts part files in $received"
  rm -f "$logs"/transfer-*.out
  # The hosts run in the background, where Ctrl-C does not reach them: the
  # trap ends them in the order that keeps the part files.
  "$host" "$ft" --listen 0 "$work/port" --set 'file_transfer.recv="true"' \
    --set "file_transfer.destination=\"$received\"" \
    --answer 'file_transfer.show_transfer={"action":"save"}' \
    --answer "file_transfer.change_destination_sync=\"$received\"" \
    --answer 'file_transfer.transfer_done={}' --answer 'file_transfer.transfer_done_saved_=""' \
    --transfers 1 --transfer-seconds 600 >"$logs/transfer-receiver.out" 2>&1 &
  receiver=$!
  i=0
  while [ ! -s "$work/port" ]; do
    kill -0 "$receiver" 2>/dev/null ||
      { say "the receiving host ended before it listened"; last_errors "$logs/transfer-receiver.out"; exit 1; }
    i=$((i + 1)); [ $i -le 100 ] || { say "the receiving host did not listen in 10 s"; exit 1; }
    sleep 0.1
  done
  echo "${mode}ing $folder to $received"
  echo "logs: $logs/transfer-sender.out, $logs/transfer-receiver.out"
  : >"$logs/transfer-sender.out"
  "$host" "$ft" --connect "$(cat "$work/port")" --set 'file_transfer.send="true"' \
    "--$mode" "$folder" --transfer-seconds 600 >"$logs/transfer-sender.out" 2>&1 &
  sender=$!
  tail -f -n +1 --pid="$sender" "$logs/transfer-sender.out" | progress_bar "$folder"
  sender_status=0
  wait "$sender" || sender_status=$?
  receiver_status=0
  wait "$receiver" || receiver_status=$?
  sender="" receiver=""
  if ! grep -q "remote saved" "$logs/transfer-sender.out"; then
    say "the receiver did not save the folder (sender exit $sender_status, receiver exit $receiver_status)"
    last_errors "$logs/transfer-sender.out" "$logs/transfer-receiver.out"
    exit 1
  fi
  check_received "$folder" "$received/$(basename "$folder")" "$([ $mode = sync ] && echo yes || echo no)" ||
    { say "the received tree differs from the sent one"; exit 1; }
  echo "received whole in $received/$(basename "$folder")"
}

# Reads "transfer N: STATUS DONE/SIZE[ remote R][ | cancelled: REASON][ | file PATH] | at T s".
progress_bar() {
  awk -v folder="$1/" '
    function mb(n) { return sprintf("%.1f", n / 1e6) }
    /^transfer [0-9]+: / {
      n = split($0, f, " \\| ")
      split(f[1], w, " "); status = w[3]; split(w[4], p, "/")
      if (p[2] + 0 <= 0) next
      for (i = 2; i <= n; i++) {
        if (f[i] ~ /^cancelled: /) cancelled = substr(f[i], 12)
        if (f[i] ~ /^file /) {
          file = substr(f[i], 6)
          if (index(file, folder) == 1) file = substr(file, length(folder) + 1)
        }
        if (f[i] ~ /^at /) t = substr(f[i], 4) + 0
      }
      if (start == "") { start = t; first = p[1] }
      rate = t > start ? (p[1] - first) / (t - start) : 0
      left = rate > 0 ? (p[2] - p[1]) / rate : 0
      done = status == "done" && cancelled == ""
      if (done) p[1] = p[2]  # folders count a little towards the size only
      k = int(40 * p[1] / p[2]); bar = ""
      for (i = 0; i < 40; i++) bar = bar (i < k ? "#" : ".")
      tail = done ? "done" : cancelled != "" ? "cancelled: " cancelled : \
        sprintf("%d s left  %s", left, substr(file, length(file) > 30 ? length(file) - 29 : 1))
      printf "\r[%s] %3d%%  %s / %s MB  %s MB/s  %-44s", bar, 100 * p[1] / p[2], mb(p[1]),
        mb(p[2]), mb(rate), tail
      fflush()
      next
    }
    /^transfers: / { print ""; print "run-demo: " substr($0, 12) }
    END { print "" }'
}

case "${1:-}" in
-h | --help) usage; exit 0 ;;
load) build; exec "$host" "$lib" ;;
link) build; exec sh host/tests/two_process_demo.sh "$host" "$lib" ;;
transfer) shift; transfer_demo "$@"; exit ;;
esac

# ---- The desktop demo ------------------------------------------------------

quality=ZRLE_24 display="" seconds=10 frames=build/demo-frames built=""
while [ $# -gt 0 ]; do
  case "$1" in
  -h | --help) usage; exit 0 ;;
  --quality | --display | --seconds | --frames | --logs | --built)
    [ $# -ge 2 ] || bad_usage "$1 needs a value"
    case "$1" in
    --quality) quality=$2 ;;
    --display) display=$2 ;;
    --seconds) seconds=$2 ;;
    --frames) frames=$(from_caller "$2") ;;
    --logs) logs=$(from_caller "$2") ;;
    --built) built=$(from_caller "$2") ;;
    esac
    shift 2 ;;
  *) bad_usage "unknown option: $1" ;;
  esac
done
echo " $(echo $presets) " | grep -q " $quality " || bad_usage "unknown preset: $quality; presets: $(echo $presets)"
is_count "$seconds" || bad_usage "--seconds needs a whole number of seconds above 0, not '$seconds'"
[ -z "$display" ] || case "$display" in *:[0-9]*) ;; *) bad_usage "not a display name: $display" ;; esac
if [ -n "$built" ]; then
  host=$built/host/screenrelay_host lib=$built/desktop_plugin/libscreenrelay.so
  [ -x "$host" ] && [ -f "$lib" ] || bad_usage "no built host and plug-in in $built"
  mkdir -p "$logs"
else
  build
fi
command -v Xvfb >/dev/null || { say "Xvfb is not on PATH (Debian package xvfb)"; exit 1; }
if [ -n "$display" ] && ! xdpyinfo -display "$display" >/dev/null 2>&1; then
  say "cannot open display $display"
  exit 1
fi

work=$(mktemp -d)
mkdir -p "$frames"
rm -f "$frames"/frame_*.png "$logs"/share.* "$logs"/view.* "$logs"/*.xvfb
mkfifo "$logs/share.control" "$logs/view.control"
pids="" share_pid="" viewer_pid=""
cleanup() {
  # The hosts write their logs as they end: ask them to, then make sure.
  for c in share view; do
    timeout 2 sh -c "echo quit >'$logs/$c.control'" 2>/dev/null || true
  done
  for p in $viewer_pid $share_pid; do ends_within "$p" 50 || true; done
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -f "$logs/share.control" "$logs/view.control"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  say "$*"
  cleanup
  trap - EXIT
  last_errors "$logs/share.out" "$logs/share.log" "$logs/view.out" "$logs/view.log"
  echo "logs: $logs/" >&2
  exit 1
}

# A private X server; its name is left in $x_display. -noreset: it keeps its
# background when its last client (xsetroot) leaves.
start_x() {
  Xvfb -displayfd 3 -noreset -screen 0 "$1" -nolisten tcp 3>"$work/$2.display" \
    >"$logs/$2.xvfb" 2>&1 &
  x_pid=$!
  pids="$pids $x_pid"
  i=0
  while [ ! -s "$work/$2.display" ]; do
    kill -0 "$x_pid" 2>/dev/null || fail "Xvfb ended at its start: $(tail -n 1 "$logs/$2.xvfb")"
    i=$((i + 1)); [ $i -le 100 ] || fail "Xvfb did not start in 10 s"
    sleep 0.1
  done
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
echo "logs: $logs/share.log, $logs/view.log (and .out); commands: $logs/view.control, $logs/share.control"
# The sharing host outlives the viewer; the script tells it when to end.
DISPLAY=$display "$host" "$lib" --listen 0 "$work/port" --share --seconds $((seconds + 30)) \
  --control "$logs/share.control" --log "$logs/share.log" >"$logs/share.out" 2>&1 &
share_pid=$!
pids="$pids $share_pid"
i=0
while [ ! -s "$work/port" ]; do
  kill -0 "$share_pid" 2>/dev/null || fail "the sharing host ended before it listened"
  i=$((i + 1)); [ $i -le 100 ] || fail "the sharing host did not listen in 10 s"
  sleep 0.1
done
: >"$logs/view.out"
DISPLAY=$viewer "$host" "$lib" --connect "$(cat "$work/port")" --view --quality "$quality" \
  --frames "$frames" --seconds "$seconds" --control "$logs/view.control" \
  --log "$logs/view.log" >"$logs/view.out" 2>&1 &
viewer_pid=$!
pids="$pids $viewer_pid"
tail -f -n +1 --pid="$viewer_pid" "$logs/view.out" | grep --line-buffered '^view: ' || true
viewer_status=0
wait "$viewer_pid" || viewer_status=$?
viewer_pid=""
# The sharing host runs until told to end: asked now, it ends with status 0.
# Gone already, it died during the share (killed, or a fault).
share_status=0
if kill -0 "$share_pid" 2>/dev/null; then
  timeout 2 sh -c "echo quit >'$logs/share.control'" 2>/dev/null || true
  ends_within "$share_pid" 100 || fail "the sharing host did not end when told to"
  wait "$share_pid" || share_status=$?
  share_pid=""
  [ "$share_status" -eq 0 ] || fail "the sharing host failed as it ended (exit $share_status)"
else
  wait "$share_pid" || share_status=$?
  share_pid=""
  how="exit $share_status"
  [ "$share_status" -le 128 ] || how="killed by signal $((share_status - 128))"
  fail "the sharing host ended during the share ($how); the view lost its peer"
fi
[ "$viewer_status" -eq 0 ] || fail "the viewer failed (exit $viewer_status)"
echo "$(ls "$frames" | grep -c '^frame_') frames written to $frames"
