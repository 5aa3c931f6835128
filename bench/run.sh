#!/usr/bin/env bash
# Builds the benchmarks and runs them: first whole processes side by side (the
# table of comparisons and peak memory), then --all on FUSE mounts with the share
# of its read-back, then the micro-benchmarks.
# Usage: bench/run.sh [RUNS]   (RUNS: pairs per comparison, default 9)
# Needs about 1.5 GB free under ${TMPDIR:-/tmp} and libbenchmark-dev; run as root
# for the cold-cache figure, which drops the page cache before each of its runs.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
work="$(mktemp -d "${TMPDIR:-/tmp}/lmstamp-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
build/bench/bench/proc_bench "$work/data" "${1:-9}"
echo
build/bench/bench/fuse_bench "$work/fuse" "${1:-9}"
echo
build/bench/bench/micro_bench --benchmark_min_time=0.2
