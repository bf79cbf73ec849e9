#!/bin/sh
# A folder sent between two stand-in host processes over loopback TCP, each
# with its own libfileferry: the received tree must equal the sent one.
#   two_process_transfer.sh <screenrelay_host> <libfileferry.so>
set -eu
host=$1
plugin=$2
work=$(mktemp -d /tmp/ft-two-process-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/tree/sub dir" "$work/dst"
head -c 1048577 /dev/urandom > "$work/src/tree/sub dir/one-mebi+1"
head -c 16385 /dev/urandom > "$work/src/tree/-leading [dash]*"
printf 'x' > "$work/src/tree/.dot"
: > "$work/src/tree/empty"

# The receiving side answers the dialogs of a plain transfer.
"$host" "$plugin" --listen 0 "$work/port" --set 'file_transfer.send="true"' \
    --set 'file_transfer.recv="true"' --set "file_transfer.destination=\"$work/dst\"" \
    --answer 'file_transfer.show_transfer={"action":"save"}' \
    --answer 'file_transfer.transfer_done={}' --answer 'file_transfer.transfer_done_saved_=""' \
    --transfers 1 --transfer-seconds 60 > "$work/recv.out" 2>&1 &
receiver=$!
tries=0
while [ ! -s "$work/port" ]; do
    tries=$((tries + 1))
    [ $tries -lt 600 ] || { echo "receiver did not listen"; exit 1; }
    sleep 0.1
done
"$host" "$plugin" --connect "$(cat "$work/port")" --set 'file_transfer.send="true"' \
    --set 'file_transfer.recv="true"' --send "$work/src/tree" --transfer-seconds 60 \
    > "$work/send.out" 2>&1
wait $receiver
grep -q "remote saved" "$work/send.out" || { cat "$work/send.out"; exit 1; }
diff -r "$work/src/tree" "$work/dst/tree"
a=$(cd "$work/src/tree" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)
b=$(cd "$work/dst/tree" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)
[ "$a" = "$b" ]
[ "$(ls -A "$work/dst")" = tree ]
echo "two processes: tree received whole"
