#!/usr/bin/env bash
# Builds the libFuzzer programs with clang (build-fuzz/, no tests or
# benchmarks) and runs each for a few seconds on its corpus; a crash, a leak,
# any sanitizer report (undefined behaviour included: it is built not to
# recover and halts under UBSAN_OPTIONS below) or a slow input fails the run
# and keeps the input that caused it. The programs and their
# corpus folders come from build-fuzz/fuzz/targets.txt, which the build writes
# for every ks_fuzz_target (fuzz/README.md), so new targets run without edits
# here. The corpus folders of the checkout are only read: new inputs go to a
# scratch folder, crash inputs to fuzz/artifacts/ of the build folder.
#   KS_FUZZ_SECONDS  seconds of new inputs per program beyond the replay of its
#                    corpus (default 4)
#   KS_JOBS          programs run at once (default: the number of processors)
#   KS_FUZZ_BUILD_DIR  the build folder (default build-fuzz; a relative one is
#                    taken from the checkout's root, an absolute one as it is)
#   KS_WERROR        1: compiler warnings are errors (as in the other builds)
# With --build-only it only builds the programs; with --run-only it only runs
# what an earlier --build-only built.
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-all}"
case "$mode" in all|--build-only|--run-only) ;; *) echo "usage: $0 [--build-only | --run-only]" >&2; exit 2 ;; esac
jobs="${KS_JOBS:-$(nproc)}"
seconds="${KS_FUZZ_SECONDS:-4}"
build="${KS_FUZZ_BUILD_DIR:-build-fuzz}"
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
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
artifacts="$build/fuzz/artifacts"
[ -s "$list" ] || { echo "fuzz: no targets in $list" >&2; exit 1; }

# Every program must run on the instrumented platform library of its own build
# (fuzz/lib): one found elsewhere, e.g. through an LD_LIBRARY_PATH that names a
# plain build, would fuzz the registry, files and sockets without coverage or
# sanitizers. The programs' run path comes first (DT_RPATH); this refuses a
# loader that still resolves it elsewhere.
while IFS=$'\t' read -r program _; do
  resolved="$(ldd "$program" | awk '$1 == "libksplatform.so" { print $3 }')"
  if [ -n "$resolved" ] && [ "$(realpath "$resolved")" != "$(realpath "$build/fuzz/lib/libksplatform.so")" ]; then
    echo "fuzz: $(basename "$program") would load $resolved instead of the instrumented" \
      "$build/fuzz/lib/libksplatform.so (LD_LIBRARY_PATH=${LD_LIBRARY_PATH:-}); refusing to run" >&2
    exit 1
  fi
done <"$list"

# Undefined behaviour halts at its first report (print the stack), whatever
# else UBSAN_OPTIONS asks; AddressSanitizer and leak reports always do.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=1:print_stacktrace=1:print_summary=1"
# The leak scan reads thread-local blocks of loaded modules as the heap blocks
# they are, not by the runtime's guess at their bounds (which can crash the
# scan; see scripts/test.sh).
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}intercept_tls_get_addr=0"

# The programs' private folders (their inputs written as files, replaced with
# fsync) go to a memory file system where the machine has one: on a busy disk
# the fsyncs took most of a replay (8 s of the markup target's 8.4).
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
scratch="$(mktemp -d "${TMPDIR:-/tmp}/ksfuzz-ci-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$artifacts"

# run_one PROGRAM CORPUS: one short campaign, its logs kept in the scratch folder.
# libFuzzer counts -max_total_time from its start, replay of the corpus
# included, so a large corpus would use the whole budget on the replay. The
# corpus is therefore replayed first on its own (-runs=0), which also times
# it, and the campaign gets that time plus $seconds for new inputs. (Stopping
# the program with a signal once it has replayed is not safe: libFuzzer's
# interrupt handler allocates, and can deadlock under the input it stopped.)
run_one() {
  local program="$1" corpus="$2" name log start replay
  name="$(basename "$program")"
  log="$scratch/$name.log"
  local -a dirs
  IFS=';' read -r -a dirs <<<"$corpus"
  mkdir -p "$scratch/$name.new"
  local -a common=(-timeout=30 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$artifacts/$name-")
  start=$SECONDS
  if (cd "$scratch" && "$program" -runs=0 "${common[@]}" "${dirs[@]}") >"$log" 2>&1; then
    replay=$((SECONDS - start + 1))
    if (cd "$scratch" && "$program" -max_total_time=$((replay + seconds)) "${common[@]}" \
          "$scratch/$name.new" "${dirs[@]}") >>"$log" 2>&1; then
      echo "fuzz: $name ok (replay ${replay}s, $(grep -o 'stat::number_of_executed_units: *[0-9]*' \
        "$log" | tail -n 1 | grep -o '[0-9]*$' || echo '?') runs)"
      return 0
    fi
  fi
  echo "fuzz: $name FAILED" >&2
  tail -n 60 "$log" >&2
  return 1
}
export -f run_one
export scratch seconds artifacts

status=0
tr '\t' '\n' <"$list" | xargs -d '\n' -n 2 -P "$jobs" bash -c 'run_one "$0" "$1"' || status=1
exit "$status"
