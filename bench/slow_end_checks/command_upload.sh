#!/usr/bin/env bash
# The command's 1 s upload against a server capped at 1 Mbit/s, RUNS (10) times:
#   bench/slow_end_checks/command_upload.sh build build/cli/tarvik 10
set -u
build=$1; cli=$2; runs=${3:-10}
log=$(mktemp)
"$build/server/tarvik-server" -l 127.0.0.1 -p 0 --rate-cap-mbps 1 2>"$log" &
spid=$!
for i in $(seq 50); do grep -q 'listening on' "$log" && break; sleep 0.1; done
port=$(grep -o 'listening on 127.0.0.1:[0-9]*' "$log" | cut -d: -f2)
ok=0
for i in $(seq "$runs"); do
  out=$(timeout 30 "$cli" "127.0.0.1:$port" -t upload -d 1s --no-progress 2>&1); rc=$?
  [ "$rc" -eq 0 ] && ok=$((ok + 1))
  echo "run $i: exit $rc: $(echo "$out" | grep -E "^Upload|rror|tarvik:" | head -3 | tr "\n" " " | cut -c1-300)"
  sleep 0.3
done
echo "succeeded: $ok of $runs"
kill "$spid"; wait "$spid"
echo "server log (streams):"; grep 'client=' "$log" | grep -v exchange=probe
rm -f "$log"
