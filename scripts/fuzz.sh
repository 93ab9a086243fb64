#!/usr/bin/env bash
# Builds the libFuzzer programs with clang (build-fuzz/, no tests or
# benchmarks) and runs each for a few seconds on its corpus; a crash, a leak,
# a sanitizer report or a slow input fails the run. The programs and their
# corpus folders come from build-fuzz/fuzz/targets.txt, which the build writes
# for every ks_fuzz_target (fuzz/README.md), so new targets run without edits
# here. The corpus folders of the checkout are only read: new inputs go to a
# scratch folder, crash inputs to build-fuzz/fuzz/artifacts/.
#   KS_FUZZ_SECONDS  seconds per program (default 5)
#   KS_JOBS          programs run at once (default: the number of processors)
#   KS_FUZZ_BUILD_DIR  the build folder (default build-fuzz)
#   KS_WERROR        1: compiler warnings are errors (as in the other builds)
# With --build-only it only builds the programs; with --run-only it only runs
# what an earlier --build-only built.
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-all}"
case "$mode" in all|--build-only|--run-only) ;; *) echo "usage: $0 [--build-only | --run-only]" >&2; exit 2 ;; esac
jobs="${KS_JOBS:-$(nproc)}"
seconds="${KS_FUZZ_SECONDS:-5}"
build="${KS_FUZZ_BUILD_DIR:-build-fuzz}"
# -O1: the usual libFuzzer optimisation level, and a quicker build than -O2.
if [ "$mode" != "--run-only" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= \
    -DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1 \
    -DKS_BUILD_FUZZ=ON -DKS_BUILD_TESTS=OFF -DKS_BUILD_BENCH=OFF \
    -DKS_WERROR="$([ "${KS_WERROR:-0}" = 1 ] && echo ON || echo OFF)" >/dev/null
  cmake --build "$build" --target ks_fuzz_all -j "$jobs"
fi
if [ "$mode" = "--build-only" ]; then exit 0; fi

list="$build/fuzz/targets.txt"
artifacts="$PWD/$build/fuzz/artifacts"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/ksfuzz-ci-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$artifacts"
[ -s "$list" ] || { echo "fuzz: no targets in $list" >&2; exit 1; }

# run_one PROGRAM CORPUS: one short campaign, its log kept in the scratch folder.
run_one() {
  local program="$1" corpus="$2" name
  name="$(basename "$program")"
  local -a dirs
  IFS=';' read -r -a dirs <<<"$corpus"
  mkdir -p "$scratch/$name.new"
  if (cd "$scratch" && "$program" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
        "$scratch/$name.new" "${dirs[@]}") >"$scratch/$name.log" 2>&1; then
    echo "fuzz: $name ok ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$scratch/$name.log" \
      | grep -o '[0-9]*$' || echo '?') runs)"
  else
    echo "fuzz: $name FAILED" >&2
    tail -n 60 "$scratch/$name.log" >&2
    return 1
  fi
}
export -f run_one
export scratch seconds artifacts

status=0
tr '\t' '\n' <"$list" | xargs -d '\n' -n 2 -P "$jobs" bash -c 'run_one "$0" "$1"' || status=1
exit "$status"
