#!/usr/bin/env bash
# Builds and runs every test: the default preset in full, then all but the
# tests labelled slow again under AddressSanitizer and UndefinedBehaviorSanitizer
# (skip that pass with KS_SKIP_ASAN=1), then builds the libFuzzer programs with
# clang and runs each briefly on its corpus (scripts/fuzz.sh; skip with
# KS_SKIP_FUZZ=1). The later builds run one after the other behind the test
# passes, from the start of the first. Tests run as many at once as the
# machine has cores (KS_JOBS overrides). The database tests run against a
# private MariaDB server that this script starts (scripts/start-mariadb.sh)
# and stops again when the tests end, unless someone else still uses it or it
# was running before.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${KS_JOBS:-$(nproc)}"
# Each step's end, with the time since the start, so a slow run shows where.
step() { echo "test: $1 after $((SECONDS / 60)) min $((SECONDS % 60)) s"; }
scripts/build.sh default
step "the default build"
db_held=0 behind_pid= behind_last=
logs="$(mktemp -d "${TMPDIR:-/tmp}/ks-test-XXXXXX")"
cleanup() {
  # A build still running behind a failed test pass is ended with it.
  if [ -n "$behind_pid" ]; then kill -- "-$behind_pid" 2>/dev/null || true; fi
  rm -rf "$logs"
  if [ "$db_held" = 1 ]; then scripts/start-mariadb.sh --release $$ || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
if db_env="$(scripts/start-mariadb.sh --hold $$)"; then
  eval "$db_env"
  db_held=1
else
  echo "warning: the MariaDB test server did not start: database tests are skipped" \
    "(and fail under CI=true)" >&2
fi

# The later builds (asan, then the fuzz programs) run one after the other at
# low priority while the test passes run: the tests spend much of their time
# waiting on processes, servers and time-outs, so the builds take the idle
# processors. The fuzz build starts as soon as the asan build ends, not only
# when the asan pass starts. A build's output is shown when it is waited for.
build_behind() {  # build_behind NAME...: starts the builds NAME... in order at low priority
  # setsid: its own process group, so a failed run ends the whole chain.
  setsid bash -c '
    logs="$1"
    shift
    for name in "$@"; do
      case "$name" in
        asan) nice -n 15 scripts/build.sh asan ;;
        fuzz) nice -n 15 scripts/fuzz.sh --build-only ;;
      esac >"$logs/$name.log" 2>&1
      status=$?
      echo "$status" >"$logs/$name.status.new"
      mv "$logs/$name.status.new" "$logs/$name.status"
      [ "$status" = 0 ] || exit 1
    done' build-behind "$logs" "$@" &
  behind_pid=$! behind_last="${*: -1}"
}
wait_behind() {  # wait_behind NAME: waits for that build; fails when it failed
  local name="$1" status
  while [ ! -e "$logs/$name.status" ] && kill -0 "$behind_pid" 2>/dev/null; do sleep 1; done
  status="$(cat "$logs/$name.status" 2>/dev/null || echo "did not run")"
  # The chain has ended after its last build, or after a failed one: its
  # number is no longer ours to signal.
  if [ "$name" = "$behind_last" ] || [ "$status" != 0 ]; then
    wait "$behind_pid" || true
    behind_pid=
  fi
  tail -n 5 "$logs/$name.log" 2>/dev/null || true
  step "the $name build"
  if [ "$status" != 0 ]; then
    cat "$logs/$name.log" >&2 2>/dev/null || true
    echo "test: the $name build failed" >&2
    exit 1
  fi
}
asan=1 fuzz=1
[ "${KS_SKIP_ASAN:-0}" != "1" ] || asan=0
[ "${KS_SKIP_FUZZ:-0}" != "1" ] || fuzz=0

later=()
[ "$asan" = 0 ] || later+=(asan)
[ "$fuzz" = 0 ] || later+=(fuzz)
[ "${#later[@]}" = 0 ] || build_behind "${later[@]}"
ctest --preset default -j "$jobs"
step "the default tests"
if [ "$asan" = 1 ]; then
  wait_behind asan
  # The asan preset runs with intercept_tls_get_addr=0: the leak scan of GCC
  # 12's runtime takes a module's thread-local block that malloc placed 16
  # bytes into a page for an old glibc layout, reads the allocator's header as
  # its bounds and crashes at exit ("Tracer caught signal 11"). Such blocks are
  # ordinary heap blocks reached through the thread's vector, so the scan still
  # sees what they hold.
  # ctest starts the longest tests first by the times of an earlier run in
  # the same build folder; a fresh asan folder has none, so it takes the
  # default pass's (the same tests, each a similar share slower), and two
  # workers do not end on a long test started last.
  costs=Testing/Temporary/CTestCostData.txt
  if [ -s "build/$costs" ] && [ ! -s "build-asan/$costs" ]; then
    mkdir -p "build-asan/Testing/Temporary"
    cp "build/$costs" "build-asan/$costs"
  fi
  ctest --preset asan -j "$jobs"
  step "the asan tests"
fi
if [ "$fuzz" = 1 ]; then
  wait_behind fuzz
  scripts/fuzz.sh --run-only
  step "the fuzz runs"
fi
