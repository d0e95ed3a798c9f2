#!/usr/bin/env bash
# Probe times of a well-behaved client against one tarvik-server worker while a
# client blasts bytes after its probe reply, and while 0, 24 and 192 downloads load the
# worker; then the host's TCP memory while 550 downloads from nine loopback addresses
# (within the per-address limit) are never read. One JSON line per measurement.
#
#   bench/server_stress.sh SERVER_PROGRAM STRESS_PROGRAM [HOLD_MS] [probes|stalled|accounting|silent|flood|spread|trickle|outage|all]
#
# accounting: 2000 never-read downloads from 32 addresses (host TCP memory against
# tcp_mem's first figure, an honest download and probe p99 beside them), the cap held
# by silent reconnecting clients (share of honest probes answered), the late probe.
#
# spread: never-read downloads (4 KiB receive buffers) from 300 and 2000 addresses, one
# each, kept or reset and made again every 1.5 s, and from 5 and 32 addresses made
# again every 1.5 s, with honest downloads at once and each second beside them.
#
# silent: the cap held by reconnecting clients alone, from 32 addresses and one from
# each of 220: silent ones, uploads that send nothing, downloads never read; flood: 2000 never-read
# downloads from 32 addresses that come back at once when refused or reset, and
# honest downloads beside them, alone. The flood's server has a budget of 32 MiB, which
# 2000 downloads fill even at the least each may leave unsent (the default budget
# holds them all once their limits have shrunk); it runs for twice HOLD_MS, the honest
# downloads in its second half, once the flood's holders have stopped changing.
#
# trickle: the metrics listener held by 16 connections from two addresses that send a
# byte of their request a second, and scraped once a second from a third (15 s).
#
# outage (root, not part of all): six honest downloads through a 3 s outage of their
# own link, beside 150 never-read downloads (4 KiB receive buffers) from 150 loopback
# addresses that come back at once when ended. The server is in a network namespace
# of its own, the honest clients in a second one joined to it by a veth pair whose
# client end is taken down and up again; the flood is on the server's loopback. The
# server's log tells which of the honest downloads it reset as stalled. About 25 s.
# FLOOD="600 150" makes the flood 600 downloads from 150 addresses; RATE=50mbit shapes
# the server's end of the link to that rate.
#
# Run it under the benchmark lock (flock /tmp/tarvik-bench.lock ...). Everything it
# starts is stopped again, on every way out.
set -euo pipefail
server=$1
stress=$2
hold_ms=${3:-6000}
what=${4:-all}
log=$(mktemp)
pid=
stop_server() {
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
  fi
}
trap 'stop_server; rm -f "$log"' EXIT

start_server() {
  : >"$log"
  "$server" --listen 127.0.0.1 --port 0 --quiet "$@" 2>"$log" &
  pid=$!
  for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log")
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "the server did not start: $(cat "$log")" >&2
  return 1
}

if [ "$what" = trickle ]; then
  start_server --metrics 127.0.0.1:0
  metrics_port=$(sed -n 's/.*metrics on http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log")
  "$stress" trickle --port "$metrics_port"
  exit 0
fi
if [ "$what" = outage ]; then
  ns=h31r$$
  flood_pid=
  stop_link() {
    if [ -n "$flood_pid" ]; then
      kill -TERM "$flood_pid" 2>/dev/null || true
      wait "$flood_pid" 2>/dev/null || true
    fi
    stop_server
    ip netns del "$ns-s" 2>/dev/null || true
    ip netns del "$ns-c" 2>/dev/null || true
    rm -f "$log"
  }
  trap stop_link EXIT
  ip netns add "$ns-s"
  ip netns add "$ns-c"
  ip link add "${ns}s" netns "$ns-s" type veth peer name "${ns}c" netns "$ns-c"
  ip -n "$ns-s" addr add 192.0.2.1/24 dev "${ns}s"
  ip -n "$ns-c" addr add 192.0.2.2/24 dev "${ns}c"
  for side in s c; do
    ip -n "$ns-$side" link set "$ns$side" up
    ip -n "$ns-$side" link set lo up
  done
  # RATE=50mbit: the server's end of the link sends at most that (tbf, a queue of half
  # a second), a line whose queue makes the round trip, and so the retransmission
  # time-out, longer than the veth pair's floor of 200 ms.
  if [ -n "${RATE:-}" ]; then
    ip netns exec "$ns-s" tc qdisc add dev "${ns}s" root tbf rate "$RATE" burst 64kb latency 500ms
  fi
  ulimit -n "$(ulimit -Hn)"
  # The server on the link's address and on its namespace's loopback, every
  # connection logged: the honest ones come from 192.0.2.2.
  : >"$log"
  ip netns exec "$ns-s" "$server" --listen 192.0.2.1,127.0.0.1 --port 0 --count-loopback --log-rate 1000000 2>"$log" &
  pid=$!
  port=
  for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on 192\.0\.2\.1:\([0-9]*\).*/\1/p' "$log" | head -n 1)
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "the server did not start: $(cat "$log")" >&2; exit 1; }
  # FLOOD="COUNT SOURCES": more downloads from each of the flood's addresses (127.0.4.x).
  read -r flood_count flood_sources <<<"${FLOOD:-150 0}"
  ip netns exec "$ns-s" "$stress" hold --port "$port" --count "$flood_count" --sources "$flood_sources" \
    --hold-ms 22000 &
  flood_pid=$!
  sleep 3  # the flood in place and its budget taken
  ip netns exec "$ns-c" "$stress" outage --host 192.0.2.1 --port "$port" --count 6 --link "${ns}c"
  wait "$flood_pid" || true
  flood_pid=
  stop_server
  stalled=$(grep -c 'client=192\.0\.2\.2[]: ].*end=stalled' "$log" || true)
  echo "{\"mode\":\"outage_server\",\"honest_reset_stalled\":$stalled}"
  grep 'client=192\.0\.2\.2[]: ]' "$log" | head -n 6 >&2 || true
  exit 0
fi
if [ "$what" = silent ]; then
  # From 32 addresses, then one connection from each of 220.
  for sources in 32 0; do
    for request in "" U D; do
      start_server --count-loopback --max-connections 200
      "$stress" silent --port "$port" --count 220 --sources "$sources" --probes 1000 --request "$request"
      stop_server
    done
  done
  exit 0
fi
if [ "$what" = flood ]; then
  ulimit -n "$(ulimit -Hn)"
  start_server --count-loopback --queue-budget-mib 32
  "$stress" flood --port "$port" --count 2000 --sources 32 --hold-ms "$((2 * hold_ms))"
  exit 0
fi
if [ "$what" = spread ]; then
  # Never-read downloads with 4 KiB receive buffers, one from each address, or from a
  # few, kept or reset and made again every 1.5 s, and honest downloads beside them.
  ulimit -n "$(ulimit -Hn)"
  for row in "300 0 0" "2000 0 0" "300 5 1500" "2000 32 1500" "300 0 1500" "2000 0 1500"; do
    read -r count sources renew <<<"$row"
    start_server --count-loopback
    "$stress" spread --port "$port" --count "$count" --sources "$sources" --renew-ms "$renew" --hold-ms "$hold_ms"
    stop_server
  done
  exit 0
fi
if [ "$what" = probes ] || [ "$what" = all ]; then
start_server --workers 1
"$stress" blast --port "$port" --probes 2000
stop_server
for n in 0 24 192; do
  start_server --workers 1
  "$stress" streams --port "$port" --count "$n" --probes 1000
  stop_server
done
fi
[ "$what" = probes ] && exit 0
ulimit -n "$(ulimit -Hn)"
if [ "$what" != accounting ]; then
start_server --count-loopback
"$stress" stalled --port "$port" --count 550 --sources 9 --hold-ms "$hold_ms"
stop_server
fi
[ "$what" = stalled ] && exit 0
# The accounting of the server's resources: 2000 never-read downloads from 32
# addresses against the queue budget, with an honest download and probes beside
# them; the total cap held by silent clients that come back at once; a probe whose
# request comes just before its time-out and that never closes.
start_server --count-loopback
"$stress" stalled --port "$port" --count 2000 --sources 32 --hold-ms "$hold_ms"
stop_server
start_server --count-loopback --queue-budget-mib 32
"$stress" flood --port "$port" --count 2000 --sources 32 --hold-ms "$((2 * hold_ms))"
stop_server
start_server --count-loopback --max-connections 200
"$stress" silent --port "$port" --count 220 --sources 32 --probes 1000
stop_server
start_server
"$stress" late --port "$port" --late-ms 4900
stop_server
