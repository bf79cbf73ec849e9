#!/bin/sh
# Peak memory of two stand-in host processes while one sends a file of
# pseudo-random bytes to the other over loopback TCP (compression on, as
# between two hosts by default).
#   host_transfer_rss.sh <screenrelay_host> <libfileferry.so> [MiB, default 1024]
# Prints the peak resident set of each side (GNU time's maximum RSS).
set -eu
host=$1
plugin=$2
mib=${3:-1024}
work=$(mktemp -d /tmp/host-rss-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/tree" "$work/dst"
head -c $((mib * 1048576)) /dev/urandom > "$work/src/tree/data"

common="--set file_transfer.send=\"true\" --set file_transfer.recv=\"true\" --transfer-seconds 600"
# shellcheck disable=SC2086
/usr/bin/time -f "receiver peak RSS: %M KiB" -o "$work/recv.rss" \
    "$host" "$plugin" --listen 0 "$work/port" $common \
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
/usr/bin/time -f "sender peak RSS: %M KiB" -o "$work/send.rss" \
    "$host" "$plugin" --connect "$(cat "$work/port")" $common --send "$work/src/tree" \
    > "$work/send.out" 2>&1
wait $receiver
end=$(date +%s.%N)
grep -q "remote saved" "$work/send.out" || { tail -20 "$work/send.out"; exit 1; }
cmp -s "$work/src/tree/data" "$work/dst/tree/data" || { echo "received file differs"; exit 1; }
echo "$mib MiB sent in $(echo "$end - $start" | bc) s"
cat "$work/send.rss" "$work/recv.rss"
