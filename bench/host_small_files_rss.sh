#!/bin/sh
# Peak memory of the receiving stand-in host process while another sends it a
# tree of small files over loopback TCP, and rsync's on the same tree.
#   host_small_files_rss.sh <screenrelay_host> <libfileferry.so> [files, default 10000]
# Files of 1 KiB, 1,000 to a folder. Prints the peak resident set of the
# receiver and of rsync (GNU time's maximum RSS, over rsync's processes).
# The receiving host keeps neither log lines nor audit records, only their
# counts, so its figure is the plug-in's own. The trees go under $TMPDIR
# (default /tmp): the source, the received copy and rsync's copy.
set -eu
host=$1
plugin=$2
files=${3:-10000}
work=$(mktemp -d "${TMPDIR:-/tmp}/host-small-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/tree" "$work/dst" "$work/rsync"
python3 - "$work/src/tree" "$files" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
block = os.urandom(1024)
for i in range(n):
    folder = os.path.join(root, "d%04d" % (i // 1000))
    if i % 1000 == 0:
        os.mkdir(folder)
    with open(os.path.join(folder, "f%06d" % i), "wb") as f:
        f.write(block)
PY

common="--set file_transfer.send=\"true\" --set file_transfer.recv=\"true\" --transfer-seconds 3600"
# shellcheck disable=SC2086
/usr/bin/time -f "%M" -o "$work/recv.rss" \
    "$host" "$plugin" --listen 0 "$work/port" $common --count-records \
    --set "file_transfer.destination=\"$work/dst\"" \
    --answer 'file_transfer.show_transfer={"action":"save"}' \
    --answer 'file_transfer.transfer_done={}' --answer 'file_transfer.transfer_done_saved_=""' \
    --transfers 1 > "$work/recv.out" 2>&1 &
receiver=$!
tries=0
while [ ! -s "$work/port" ]; do
    tries=$((tries + 1))
    [ $tries -lt 600 ] || { echo "receiver did not listen"; exit 1; }
    sleep 0.1
done
start=$(date +%s.%N)
# shellcheck disable=SC2086
"$host" "$plugin" --connect "$(cat "$work/port")" $common --send "$work/src/tree" \
    > "$work/send.out" 2>&1
wait $receiver || { echo "receiver failed:"; grep -v '^log: ' "$work/recv.out" | tail -20; exit 1; }
end=$(date +%s.%N)
grep -q "remote saved" "$work/send.out" || { tail -20 "$work/send.out"; exit 1; }
received=$(find "$work/dst/tree" -type f | wc -l)
[ "$received" -eq "$files" ] || { echo "received $received of $files files"; exit 1; }
/usr/bin/time -f "%M" -o "$work/rsync.rss" rsync -a "$work/src/tree" "$work/rsync/"
echo "$files files sent in $(echo "$end - $start" | bc) s"
echo "receiver peak RSS: $(cat "$work/recv.rss") KiB"
grep -E '^(log lines|audit records): ' "$work/recv.out"
echo "rsync peak RSS: $(cat "$work/rsync.rss") KiB"
