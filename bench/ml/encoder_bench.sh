#!/usr/bin/env bash
# The real-size encoder, our runtime beside ONNX Runtime, on the same weights.
#   bench/ml/encoder_bench.sh [MODEL_DIR]
# MODEL_DIR (default /tmp/encoder-bench) receives the models on the first
# run (make_encoder.py; about 4.5 GB). Environment: SECONDS_LIST ("10 60"),
# THREADS_LIST ("1 4 8"), RUNS (3), CPUS (a taskset list, e.g. 2-7),
# BUILD_DIR (build; built with -DPARLOWEN_BUILD_BENCH=ON), VARIANTS
# ("Encoder EncoderInt8 onnx"), ROUNDS (1: the grid again, so that every
# configuration is measured several times, the runtimes interleaved),
# BUSY (0: that many busy loops of our own run on CPUS for the whole grid,
# a machine whose cores other work keeps busy).
# ONNX Runtime needs bench/ml/ort (README.md).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
models=${1:-/tmp/encoder-bench}
build_dir=${BUILD_DIR:-$here/../../build}
runs=${RUNS:-3}
pin=()
# Asks for the benchmarks: a folder configured without them (scripts/test
# configures build/ so) keeps that setting until told otherwise.
echo "building $build_dir with the benchmarks (its progress below; a first build takes many minutes)" >&2
(cd "$here/../.." && JOBS=${JOBS:-3} BUILD_DIR="$build_dir" bash scripts/build -DPARLOWEN_BUILD_BENCH=ON >&2)
[[ -n "${CPUS:-}" ]] && pin=(taskset -c "$CPUS")
if [[ ! -f "$models/encoder.onnx" ]]; then
  mkdir -p "$models"
  echo "writing the encoder models into $models (about 4.5 GB, once)" >&2
  /usr/bin/python3 "$here/make_encoder.py" "$models"
fi
busy_pids=()
stop_busy() {
  for p in "${busy_pids[@]}"; do kill "$p" 2>/dev/null || true; done
}
trap stop_busy EXIT
for ((i = 0; i < ${BUSY:-0}; ++i)); do
  "${pin[@]}" bash -c 'while :; do :; done' &
  busy_pids+=($!)
done
for ((round = 0; round < ${ROUNDS:-1}; ++round)); do
  for seconds in ${SECONDS_LIST:-10 60}; do
    for threads in ${THREADS_LIST:-1 4 8}; do
      for variant in ${VARIANTS:-Encoder EncoderInt8 onnx}; do
        echo "$variant, $seconds s of audio, $threads threads: loading, a warm-up and $runs runs" >&2
        if [[ $variant == onnx ]]; then
          "${pin[@]}" node "$here/ort_bench.js" "$models/encoder.onnx" "$seconds" "$threads" "$runs"
        else
          "${pin[@]}" "$build_dir/bench/ml/bench_encoder" "$models/$variant.mlmodelc" "$seconds" "$threads" "$runs"
        fi
      done
    done
  done
done
