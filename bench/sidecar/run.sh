#!/usr/bin/env bash
# Sidecar timings: start to "READY", and the per-request overhead for a 1 s
# and a 30 s file, on the fixture model set in a scratch data folder.
#   bench/sidecar/run.sh [runs]        (BUILD_DIR defaults to build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=${BUILD_DIR:-build}
echo "building $build_dir with the benchmarks (its progress below; a first build takes many minutes)" >&2
BUILD_DIR="$build_dir" bash scripts/build -DPARLOWEN_BUILD_BENCH=ON >&2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorrin-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
XDG_DATA_HOME="$scratch" "$build_dir/bench/sidecar/bench_sidecar" "${1:-10}"
