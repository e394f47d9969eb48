#!/usr/bin/env bash
# Every script that builds in order to run benchmarks asks for them: a build
# folder keeps the options it was configured with (scripts/test configures
# build/ without benchmarks), so a script that does not ask finds none.
#   tests/support/bench-scripts-ask-for-benchmarks.sh <source root>
set -euo pipefail
root=$1
status=0
while IFS= read -r script; do
  while IFS= read -r line; do
    case "$line" in
      *PARLOWEN_BUILD_BENCH=ON*) ;;
      *) echo "${script#"$root"/} builds without -DPARLOWEN_BUILD_BENCH=ON: $line"; status=1 ;;
    esac
  done < <(grep -E '(^|[^#]*[[:space:]])bash scripts/build' "$script" || true)
done < <(grep -rlE 'bash scripts/build' "$root/bench" "$root/scripts/run")
exit "$status"
