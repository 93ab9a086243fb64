#!/usr/bin/env bash
# Builds and runs every test: the default preset in full, then all but the
# tests labelled slow again under AddressSanitizer and UndefinedBehaviorSanitizer
# (skip that pass with KS_SKIP_ASAN=1), then builds the libFuzzer programs with
# clang and runs each briefly on its corpus (scripts/fuzz.sh; skip with
# KS_SKIP_FUZZ=1). Tests run as many at once as the machine has cores (KS_JOBS
# overrides). The database tests run against a private MariaDB server that this
# script starts (scripts/start-mariadb.sh) and stops again when the tests end,
# unless someone else still uses it or it was running before.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${KS_JOBS:-$(nproc)}"
scripts/build.sh default
if db_env="$(scripts/start-mariadb.sh --hold $$)"; then
  eval "$db_env"
  trap 'scripts/start-mariadb.sh --release $$ || true' EXIT
  trap 'exit 130' INT TERM
else
  echo "warning: the MariaDB test server did not start: database tests are skipped" \
    "(and fail under CI=true)" >&2
fi
ctest --preset default -j "$jobs"
if [ "${KS_SKIP_ASAN:-0}" != "1" ]; then
  scripts/build.sh asan
  ctest --preset asan -j "$jobs"
fi
if [ "${KS_SKIP_FUZZ:-0}" != "1" ]; then
  scripts/fuzz.sh
fi
