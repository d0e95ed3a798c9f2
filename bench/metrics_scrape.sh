#!/usr/bin/env bash
# What serving the metrics page costs the test ports: probe p50/p99 under a probe load,
# and the throughput of concurrent downloads, each without scraping and with a scraper
# reading /metrics 10 times a second. One JSON line per row. Loopback only; run it under
# the bench lock on the quiet cores:
#
#   flock /tmp/tarvik-bench.lock taskset -c 10-14 bench/metrics_scrape.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
server=$build/server/tarvik-server
probe_load=$build/bench/tarvik-bench-probe-load
download_load=$build/bench/tarvik-bench-download-load
duration_ms=${DURATION_MS:-4000}
# STREAMS=1000 shows a scrape's time while a thousand downloads run.
streams=${STREAMS:-64}
work=$(mktemp -d)
server_pid='' scraper_pid=''
cleanup() {
  [ -n "$scraper_pid" ] && kill "$scraper_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$server" --listen 127.0.0.1 --port 0 --workers 2 --quiet --metrics 127.0.0.1:0 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
  grep -q 'metrics on' "$work/server.log" && break
  sleep 0.05
done
port=$(grep -o 'listening on 127.0.0.1:[0-9]*' "$work/server.log" | grep -o '[0-9]*$')
metrics=$(grep -o 'metrics on http://127.0.0.1:[0-9]*' "$work/server.log" | grep -o '[0-9]*$')

# 10 scrapes a second, for as long as the row runs (bounded in count too); each scrape's
# time goes to a file, to show what a scrape costs under that load.
scrape() {
  local n=$(( duration_ms / 100 + 20 ))
  for _ in $(seq "$n"); do
    curl -s -o /dev/null -w '%{time_total}\n' --max-time 2 "http://127.0.0.1:$metrics/metrics" >>"$work/scrapes" || true
    sleep 0.1
  done
}

row() {  # NAME SCRAPING COMMAND...
  local name=$1 scraping=$2
  shift 2
  : >"$work/scrapes"
  if [ "$scraping" = yes ]; then scrape & scraper_pid=$!; fi
  local out
  out=$("$@")
  if [ "$scraping" = yes ]; then kill "$scraper_pid" 2>/dev/null || true; wait "$scraper_pid" 2>/dev/null || true; scraper_pid=''; fi
  local scrape_ms
  scrape_ms=$(sort -n "$work/scrapes" | awk '{a[NR]=$1} END {i=int(NR*0.99+0.5); if (i<1) i=1; if (NR) printf "%.2f", a[i]*1000; else printf "null"}')
  echo "{\"row\": \"$name\", \"scrapes_per_s\": $([ "$scraping" = yes ] && echo 10 || echo 0), \"scrape_p99_ms\": $scrape_ms, \"load\": $out}"
}

for scraping in no yes; do
  row probes "$scraping" "$probe_load" 127.0.0.1 --ports "$port" --clients 32 --duration-ms "$duration_ms"
  row downloads "$scraping" "$download_load" 127.0.0.1 "$port" --streams "$streams" --duration-ms "$duration_ms" --warmup-ms 500
done
