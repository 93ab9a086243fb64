#!/usr/bin/env bash
# Configures and builds a preset (default: "default").
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
jobs="${KS_JOBS:-$(nproc)}"
# KS_WERROR=1 (set by CI) turns every compiler warning into an error.
werror=OFF
if [ "${KS_WERROR:-0}" = "1" ]; then werror=ON; fi
cmake --preset "$preset" -DKS_WERROR="$werror" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
