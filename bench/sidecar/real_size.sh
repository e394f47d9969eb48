#!/usr/bin/env bash
# The sidecar at the real recogniser's size: start to "READY", the requests
# of 10 s, 60 s and 10 min, and its peak memory, on a random-weight Parakeet
# TDT v2 set (int8 encoder of 584 M parameters).
#   bench/sidecar/real_size.sh [DATA_DIR] [STARTS] [RUNS]
# DATA_DIR (default /tmp/quorrin-real-size) stands for XDG_DATA_HOME; the
# set is written there on the first run (about 0.63 GB) and kept. BUILD_DIR
# defaults to build; CPUS (a taskset list, e.g. 0-7) pins the sidecar.
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=${BUILD_DIR:-build}
data=${1:-/tmp/quorrin-real-size}
echo "building $build_dir with the benchmarks (its progress below; a first build takes many minutes)" >&2
JOBS=${JOBS:-3} BUILD_DIR="$build_dir" bash scripts/build -DPARLOWEN_BUILD_BENCH=ON >&2
mkdir -p "$data"
export XDG_DATA_HOME=$data
pin=()
[[ -n "${CPUS:-}" ]] && pin=(taskset -c "$CPUS")
"${pin[@]}" "$build_dir/bench/sidecar/bench_sidecar_real_size" "${2:-5}" "${3:-2}"
