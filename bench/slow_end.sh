#!/usr/bin/env bash
# The slow-end rows of the accuracy section in pieces, one rate at a time and then the
# command's back-to-back runs, each its own bench/run.sh, and at the end the block of
# docs/benchmarks.md rendered from all of them together. On a shared machine each piece
# can wait its turn: TARVIK_BENCH_LOCK names a lock file that each piece takes with
# flock (held only while that piece measures), TARVIK_BENCH_CPUS the CPUs for taskset.
#
#   bench/slow_end.sh                 every rate and the back-to-back runs (about 25 min)
#   bench/slow_end.sh 1 10            only these rates (Mbit/s), then the blocks
#   TARVIK_BENCH_BLOAT=^slow\.bloat\.1mbit\. bench/slow_end.sh -
#                                     only these bloated links (about 90 s each), no rates
#
# The figures of each piece go to build-bench/bench/slow-end-PIECE.json.
set -euo pipefail
cd "$(dirname "$0")/.."

out=${TARVIK_BENCH_BUILD:-build-bench}/bench
bloat=${TARVIK_BENCH_BLOAT:-^slow\\.bloat\\.}
pieces=()
if [ "${1:-}" = "-" ]; then
  pieces=("$bloat")
else
  rates=("$@")
  [ ${#rates[@]} -gt 0 ] || rates=(0.064 0.256 1 10)
  for rate in "${rates[@]}"; do pieces+=("^slow\\.${rate//./\\.}mbit\\."); done
  pieces+=("^slow\\.b2b\\." "$bloat")
fi

run_piece() {
  local prefix=()
  [ -n "${TARVIK_BENCH_LOCK:-}" ] && prefix+=(flock "$TARVIK_BENCH_LOCK")
  [ -n "${TARVIK_BENCH_CPUS:-}" ] && prefix+=(taskset -c "$TARVIK_BENCH_CPUS")
  TARVIK_BENCH_LINKS="$1" "${prefix[@]}" bash bench/run.sh --only accuracy --no-docs --json "$2"
}

results=()
for i in "${!pieces[@]}"; do
  json="$out/slow-end-$i.json"
  run_piece "${pieces[$i]}" "$json" >/dev/null
  results+=("$json")
done
python3 bench/driver/main.py --render "${results[@]}" >/dev/null
echo "docs/benchmarks.md: the slow-end blocks rewritten from ${results[*]}"
