#!/usr/bin/env bash
# The server's download paths side by side at 1, 100 and 1000 concurrent downloads, with
# iperf3 servers on the same cores as the reference: the server on SERVER_CPUS, the
# receivers (tarvik-bench-download-load, iperf3 -c -R) on CLIENT_CPUS, all on loopback.
# Each path's server runs for the whole benchmark, as a deployed one does; the rounds
# take the paths in turn. One JSON line per path, stream count and round: the total in
# Gbit/s, Jain's fairness over the streams, and the server's CPU seconds per second of
# the window divided by the Gbit/s it moved (cpu_s_per_gbps: the server processes'
# user and system time), beside the busy time of the server's and the receivers' cores
# (softirq included) and of the receiver processes, each also per Gbit/s.
#
#   flock /tmp/tarvik-bench.lock taskset -c 10-14 bench/download_paths.sh [BUILD_DIR] [ROUNDS] [MS]
#
# BUILD_DIR defaults to build-bench (a Release build); ROUNDS to 3; MS (the counted
# window, after 1 s of warm-up) to 3000. PATHS lists the servers: tarvik-server as
# built (default), with --no-splice (plain), the same two from a second build for a
# before/after (BEFORE=BUILD_DIR adds before-default and before-plain) and iperf3;
# STREAMS the stream counts.
set -euo pipefail

build=${1:-build-bench}
rounds=${2:-3}
ms=${3:-3000}
warmup_ms=1000
server_cpus=${SERVER_CPUS:-10,11}
client_cpus=${CLIENT_CPUS:-12,13}
streams_list=${STREAMS:-1 100 1000}
paths=${PATHS:-default plain iperf3}
# The receivers. On loopback part of a receiver's work runs on the sender's CPUs: the
# delivery into its socket, and waking it when it sleeps for data (sock_def_readable,
# 8 % of the server's CPU at 100 downloads with receivers that sleep). So the two servers
# are compared with receivers that behave alike. RECEIVERS=alike (the default) gives
# tarvik-bench-download-load what iperf3's clients have: one thread per iperf3 client
# that the same stream count starts, 128 KiB reads (iperf3's TCP block), the kernel's
# buffer autotuning (no -w), and no sleep while data flows (--spin: iperf3's clients
# keep their CPUs busy from 100 streams on, ours sleep half the time and have to be
# woken). RECEIVERS=library: 8 threads reading 64 KiB with the library's 1 MiB buffers,
# sleeping in epoll_wait.
receivers=${RECEIVERS:-alike}
case $receivers in
  alike) buffer=${BUFFER:-0} read_bytes=131072 spin=--spin ;;
  library) buffer=${BUFFER:-1048576} read_bytes=65536 spin= ;;
  *) echo "download_paths: RECEIVERS is alike or library" >&2; exit 2 ;;
esac
# The tarvik-server options of each named path.
declare -A path_options=(
  [default]=""
  [plain]="--no-splice"
)
server_bin=$build/server/tarvik-server
load_bin=$build/bench/tarvik-bench-download-load
for bin in "$server_bin" "$load_bin"; do
  [ -x "$bin" ] || { echo "download_paths: $bin is missing; build first" >&2; exit 2; }
done
case " $paths " in
  *" iperf3 "*) command -v iperf3 >/dev/null || { echo "download_paths: iperf3 is missing (scripts/install-deps bench)" >&2; exit 2; } ;;
esac

# shellcheck source-path=SCRIPTDIR source=lib/processes.sh
. "$(dirname "$0")/lib/processes.sh"
work=$(mktemp -d)
end_on_exit "$work"

# The CPU figures of one run, shared by both kinds of run: per second of the window, the
# server processes' CPU (user + system, from /proc/PID/stat), the server's cores busy
# (from /proc/stat: softirq and whatever else ran there included), the same two for the
# receivers; and each of them per Gbit/s moved. cpu_s_per_gbps is the server processes'.
cat >"$work/cpu_figures.py" <<'EOF'
def cpu_figures(gbps, hz, ms, ticks, core_ticks, receiver_ticks, client_core_ticks):
    seconds = ms / 1000
    out = {}
    for name, value in (("server_cpus_busy", ticks), ("server_cores_busy", core_ticks),
                        ("receiver_cpus_busy", receiver_ticks), ("receiver_cores_busy", client_core_ticks)):
        busy = value / hz / seconds
        out[name] = round(busy, 2)
        out[name.replace("_busy", "_s_per_gbps")] = round(busy / gbps, 4) if gbps else None
    out["cpu_s_per_gbps"] = out["server_cpus_s_per_gbps"]
    return out
EOF
export PYTHONPATH=$work

hz=$(getconf CLK_TCK)

# The CPUs of a list such as 10,11 or 10-11, one by one.
cpu_numbers() {
  local part
  for part in ${1//,/ }; do
    seq "${part%-*}" "${part#*-}"
  done
}
server_cores=$(cpu_numbers "$server_cpus" | tr '\n' ' ')
client_cores=$(cpu_numbers "$client_cpus" | tr '\n' ' ')

# iperf3 servers for a stream count: one thread each (iperf3 3.12), so one per 125
# streams and at least one per server CPU once there are two streams.
iperf3_servers() {
  local streams=$1
  local servers=$(((streams + 124) / 125))
  [ "$streams" -ge 2 ] && [ "$servers" -lt 2 ] && servers=2
  echo "$servers"
}

# Receiving threads of tarvik-bench-download-load for a stream count.
receiver_threads() {
  local streams=$1
  if [ "$receivers" = alike ]; then
    iperf3_servers "$streams"
  else
    [ "$streams" -ge 8 ] && echo 8 || echo "$streams"
  fi
}

declare -A port_of_path pid_of_path
for path in $paths; do
  [ "$path" = iperf3 ] && continue
  bin=$server_bin
  if [ "${path#before-}" != "$path" ]; then
    bin=${BEFORE:?before- paths need BEFORE=BUILD_DIR}/server/tarvik-server
  fi
  # shellcheck disable=SC2086 # the options are words
  taskset -c "$server_cpus" "$bin" --listen 127.0.0.1 --port 0 --workers 2 --quiet \
    --max-connections 5000 --max-per-address 2000 ${path_options[${path#before-}]} >"$work/$path.log" 2>&1 &
  pids+=($!)
  pid_of_path[$path]=$!
  port_of_path[$path]=$(listening_port "$work/$path.log" "download_paths: the server")
done

# iperf3 servers, started for each run on fresh ports.
iperf3_run() {
  local streams=$1 round=$2
  local servers
  servers=$(iperf3_servers "$streams")
  # Below the ephemeral range, where the receivers' own connections cannot hold them.
  local base=$((20000 + (RANDOM % 900) * 10))
  local server_pids=() client_pids=() i
  for ((i = 0; i < servers; i++)); do
    taskset -c "$server_cpus" iperf3 -s -1 -B 127.0.0.1 -p $((base + i)) >"$work/iperf3-server.$i.log" 2>&1 &
    server_pids+=($!)
    pids+=($!)
  done
  # Each server up before its client comes (bounded: 5 s).
  for ((i = 0; i < servers; i++)); do
    for _ in $(seq 1 100); do
      ss -Hltn "sport = :$((base + i))" | grep -q . && break
      sleep 0.05
    done
  done
  local total_s=$(((warmup_ms + ms) / 1000 + 1))
  for ((i = 0; i < servers; i++)); do
    local share=$((streams / servers + (i < streams % servers ? 1 : 0)))
    taskset -c "$client_cpus" iperf3 -c 127.0.0.1 -p $((base + i)) -R -P "$share" -t "$total_s" \
      -O $((warmup_ms / 1000)) -J >"$work/iperf3.$i.json" 2>&1 &
    client_pids+=($!)
  done
  sleep "$(awk -v ms="$warmup_ms" 'BEGIN { printf "%.3f", ms / 1000 }')"
  cpu_ticks_over "$ms" "${server_pids[*]}" "${client_pids[*]}" "$server_cores" "$client_cores"
  for pid in "${client_pids[@]}"; do wait "$pid" || true; done
  for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  python3 - "$streams" "$round" "$span_server" "$hz" "$ms" "$span_receivers" \
    "$span_server_cores" "$span_client_cores" "$work"/iperf3.*.json <<'EOF'
import json, sys
from cpu_figures import cpu_figures
streams, round_, ticks, hz, ms, receiver_ticks, core_ticks, client_core_ticks = (int(v) for v in sys.argv[1:9])
rates = []
for name in sys.argv[9:]:
    with open(name) as f:
        doc = json.load(f)
    if "error" in doc:
        print(json.dumps({"path": "iperf3", "streams": streams, "round": round_, "error": doc["error"],
                          "server_said": open(name.replace("iperf3.", "iperf3-server.").replace(".json", ".log")).read()[-300:]}))
        sys.exit(0)
    rates += [s["receiver"]["bits_per_second"] / 1e6 for s in doc["end"]["streams"]]
total = sum(rates) / 1e3
fair = sum(rates) ** 2 / (len(rates) * sum(r * r for r in rates)) if rates else 0
print(json.dumps({"path": "iperf3", "streams": streams, "round": round_, "gbps": round(total, 2),
                  "fairness": round(fair, 3),
                  **cpu_figures(total, hz, ms, ticks, core_ticks, receiver_ticks, client_core_ticks)}))
EOF
  rm -f "$work"/iperf3.*.json
}

# The receivers count 250 ms past the CPU window, so that they are still there when
# their CPU is read at its end.
tarvik_run() {
  local path=$1 streams=$2 round=$3
  local pid=${pid_of_path[$path]}
  taskset -c "$client_cpus" "$load_bin" 127.0.0.1 "${port_of_path[$path]}" --streams "$streams" \
    --duration-ms $((ms + 250)) --warmup-ms "$warmup_ms" --buffer "$buffer" --read-bytes "$read_bytes" $spin \
    --threads "$(receiver_threads "$streams")" >"$work/load.json" &
  local load=$!
  sleep "$(awk -v ms="$warmup_ms" 'BEGIN { printf "%.3f", ms / 1000 }')"
  cpu_ticks_over "$ms" "$pid" "$load" "$server_cores" "$client_cores"
  wait "$load" || true
  python3 - "$path" "$streams" "$round" "$span_server" "$hz" "$ms" "$span_receivers" \
    "$span_server_cores" "$span_client_cores" "$work/load.json" <<'EOF'
import json, sys
from cpu_figures import cpu_figures
path = sys.argv[1]
streams, round_, ticks, hz, ms, receiver_ticks, core_ticks, client_core_ticks = (int(v) for v in sys.argv[2:10])
with open(sys.argv[10]) as f:
    load = json.loads(f.read().strip().splitlines()[-1])
total = load["result"]
print(json.dumps({"path": path, "streams": streams, "round": round_, "gbps": round(total, 2),
                  "fairness": round(load["fairness"], 3),
                  **cpu_figures(total, hz, ms, ticks, core_ticks, receiver_ticks, client_core_ticks),
                  "connected": load["connected"], "ended_early": load["ended_early"]}))
EOF
  # The server closes what the receivers left, before the next run.
  sleep 0.5
}

# The paths in turn, in reverse order every other round, so that a drift of the
# machine's load over a run hits every path alike.
reversed_paths=$(echo "$paths" | tr ' ' '\n' | grep . | tac | tr '\n' ' ')
for ((round = 1; round <= rounds; round++)); do
  for streams in $streams_list; do
    order=$paths
    [ $((round % 2)) -eq 0 ] && order=$reversed_paths
    for path in $order; do
      if [ "$path" = iperf3 ]; then
        iperf3_run "$streams" "$round"
      else
        tarvik_run "$path" "$streams" "$round"
      fi
    done
  done
done
