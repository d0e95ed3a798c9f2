#!/usr/bin/env bash
# Fuzzes the server's per-connection request handling with libFuzzer for SECONDS
# (default 60), starting from the seed corpus in tests/hostile/fuzz_corpus/. Builds in
# build-fuzz with clang; the corpus is copied to a temporary folder, so the tree is not
# written. Inputs that crash or hang are kept in build-fuzz/fuzz-artifacts/.
#
#   tests/hostile/run-fuzz.sh          # one minute, as CI runs it
#   tests/hostile/run-fuzz.sh 3600     # an hour, by hand
#   build-fuzz/tests/hostile/tarvik_fuzz_request build-fuzz/fuzz-artifacts/crash-...  # replay
set -euo pipefail

seconds=${1:-60}
case "$seconds" in
  '' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build-fuzz"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DTARVIK_FUZZ=ON -DTARVIK_WERROR=ON >/dev/null
cmake --build "$build" --target tarvik_fuzz_request

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$build/fuzz-artifacts"
cp "$root/tests/hostile/fuzz_corpus/"* "$work/corpus/"

# -timeout: an input that takes a second is a hang in an event loop that must never block.
"$build/tests/hostile/tarvik_fuzz_request" "$work/corpus" \
  -max_total_time="$seconds" -max_len=4096 -timeout=1 -rss_limit_mb=2048 \
  -artifact_prefix="$build/fuzz-artifacts/" -print_final_stats=1
