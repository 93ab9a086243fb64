#!/usr/bin/env bash
# Builds and runs the antivirus filter benchmarks; each prints its ratio last.
#   bench/avscan/run.sh [BUILD_DIR]     (default: build)
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$src/build}"
cmake --build "$build" -j "${KS_JOBS:-4}" --target bench_avscan avscan >/dev/null
"$build/bench/bench_avscan" filter "$build"
"$build/bench/bench_avscan" extract "$build"
