#!/bin/sh
# Two host processes, one desktop session each, over a loopback TCP
# connection: each side's socket must see the other's initial commands.
#   two_process_demo.sh <screenrelay_host> <libscreenrelay.so>
set -eu
host=$1 lib=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$host" "$lib" --listen 0 "$dir/port" >"$dir/a.txt" 2>&1 &
listener=$!
for _ in $(seq 100); do [ -s "$dir/port" ] && break; sleep 0.1; done
"$host" "$lib" --connect "$(cat "$dir/port")" >"$dir/b.txt" 2>&1
wait "$listener"
for side in a b; do
  grep -q "log: handle_cmds: cmd ready" "$dir/$side.txt" || { cat "$dir/$side.txt"; exit 1; }
  grep -q "counter: desktop_socket_count = 0" "$dir/$side.txt" || { cat "$dir/$side.txt"; exit 1; }
done
echo "both sides saw the other's initial commands"
