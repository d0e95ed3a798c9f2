#!/usr/bin/env bash
# Compares the library client's download and upload against tarvik-server (uploads
# spliced to /dev/null), tarvik-server --no-splice (uploads read with recv; downloads
# are sent alike by both) and the blocking thread-per-connection server, alternately in
# one run, all on loopback. Then checks the rate cap against the same client.
# bench/download_paths.sh sets the download paths side by side at many streams.
#
#   bench/server_compare.sh [BUILD_DIR] [ROUNDS] [MS]
#
# BUILD_DIR defaults to build; ROUNDS to 7; MS (each test's length) to 1000.
set -euo pipefail

build=${1:-build}
rounds=${2:-7}
ms=${3:-1000}
server_bin=$build/server/tarvik-server
blocking_bin=$build/bench/tarvik-blocking-server
client_bin=$build/bench/tarvik-compare-client
for bin in "$server_bin" "$blocking_bin" "$client_bin"; do
  [ -x "$bin" ] || { echo "server_compare: $bin is missing; build first" >&2; exit 2; }
done

# shellcheck source-path=SCRIPTDIR source=lib/processes.sh
. "$(dirname "$0")/lib/processes.sh"
logs=$(mktemp -d)
end_on_exit "$logs"

# Starts a server in the background (in this shell, so that end_processes knows its pid).
start_server() {
  local name=$1
  shift
  "$@" >"$logs/$name.log" 2>&1 &
  pids+=($!)
}

# Prints the port that a started server listens on, once it says so.
port_of() { listening_port "$logs/$1.log" "server_compare: $1"; }

start_server splice "$server_bin" --listen 127.0.0.1 --port 0 --quiet
start_server plain "$server_bin" --listen 127.0.0.1 --port 0 --quiet --no-splice
start_server blocking "$blocking_bin" --listen 127.0.0.1 --port 0
splice_port=$(port_of splice)
plain_port=$(port_of plain)
blocking_port=$(port_of blocking)

echo "== library client against three servers, $rounds rounds of $ms ms, alternating"
"$client_bin" --host 127.0.0.1 --rounds "$rounds" --ms "$ms" \
  --port "$splice_port" --name tarvik-splice \
  --port "$plain_port" --name tarvik-plain \
  --port "$blocking_port" --name blocking

cap=1000
start_server capped "$server_bin" --listen 127.0.0.1 --port 0 --quiet --rate-cap-mbps $cap
capped_port=$(port_of capped)
echo "== rate cap of $cap Mbit/s, as the library client measures it"
"$client_bin" --host 127.0.0.1 --rounds "$rounds" --ms "$ms" --cap-mbps $cap \
  --port "$capped_port" --name tarvik-capped
