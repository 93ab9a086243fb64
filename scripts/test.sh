#!/usr/bin/env bash
# Builds and runs every test: the default preset in full, then the fast tests
# again under AddressSanitizer and UndefinedBehaviorSanitizer (skip that pass
# with KS_SKIP_ASAN=1).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${KS_JOBS:-$(nproc)}"
scripts/build.sh default
ctest --preset default -j "$jobs"
if [ "${KS_SKIP_ASAN:-0}" != "1" ]; then
  scripts/build.sh asan
  ctest --preset asan -j "$jobs"
fi
