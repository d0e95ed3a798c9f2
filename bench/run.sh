#!/usr/bin/env bash
# The benchmarks in one command: installs what they need, builds a Release tree in
# build-bench/ and runs them.
#
#   bench/run.sh            the full run (about 18 minutes): prints the table, writes
#                           build-bench/bench/results.json and the results block of
#                           docs/benchmarks.md
#   bench/run.sh --quick    a few seconds: checks that every measurement runs
#   bench/run.sh --only paths     downloads and uploads at 1, 100 and 1000 streams beside
#                           iperf3's servers (about 5 minutes), into the table and the
#                           block of their own in docs/benchmarks.md
#   bench/run.sh --only metrics   a real Prometheus's rate() of a 30 s download
#   bench/run.sh --paths    the server's download paths and iperf3's servers at 1, 100
#                           and 1000 downloads (bench/download_paths.sh, about 2
#                           minutes): one JSON line per row, also written to
#                           build-bench/bench/download_paths.jsonl
#
# Other arguments go to the driver (bench/driver/main.py --help).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TARVIK_BENCH_BUILD:-build-bench}

bash scripts/install-deps bench

# Warnings stay on but do not stop a benchmark build: figures are wanted from the tree
# as it is; the test builds are the ones that treat warnings as errors.
# The build talks on stderr, so that stdout carries the table alone.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIK_BUILD_TESTS=OFF \
  -DTARVIK_WERROR=OFF -DTARVIK_SANITIZE= >/dev/null
cmake --build "$build" -j "$(nproc)" >&2

if [ "${1:-}" = --paths ]; then
  shift
  bash bench/download_paths.sh "$build" "${1:-3}" "${2:-3000}" | tee "$build/bench/download_paths.jsonl"
  exit "${PIPESTATUS[0]}"
fi

# The driver names its network namespaces after this shell, so that they can be removed
# here too if the driver itself is killed.
export TARVIK_BENCH_RUN_ID=$$
prefix=${TARVIK_BENCH_NETNS_PREFIX:-tarvik-bench-}
remove_namespaces() {
  ip netns del "$prefix$$-s" 2>/dev/null || true
  ip netns del "$prefix$$-c" 2>/dev/null || true
  ip netns del "$prefix$$-r" 2>/dev/null || true
}
trap remove_namespaces EXIT

python3 bench/driver/main.py --build-dir "$build" "$@"
