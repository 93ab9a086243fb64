#!/usr/bin/env bash
# ThreadSanitizer check of the antivirus filter: builds the filter, its test,
# the plug-in stand-ins and the test scanners with -fsanitize=thread in a
# separate build folder and runs the tests that drive the filter from several
# threads (eight threads with many messages through a plug-in and a
# command-line agent; Single Instance scans). Any report fails.
#
#   tests/antivirus/run-tsan.sh [BUILD_DIR]      (default: /tmp/kestrum-build-tsan)
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-/tmp/kestrum-build-tsan}"
flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build "$build" -j "${KS_JOBS:-4}" --target avscan avscan_32 avscan_test avplugin_all optprov_all \
  av_fakescan av_resident
# TSan needs a fixed address layout; lower ASLR entropy when the kernel's is too high for it.
run=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then run=(setarch "$(uname -m)" -R); fi
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$src/tests/antivirus/tsan.supp ${TSAN_OPTIONS:-}"
KS_BUILD_DIR="$build" KS_SOURCE_DIR="$src" "${run[@]}" "$build/tests/avscan_test" \
  --gtest_filter='*EightThreads*:*SingleInstance*:*ProcessingOrder*' >"$build/avscan-tsan.log" 2>&1 \
  || { tail -80 "$build/avscan-tsan.log"; echo "ThreadSanitizer check FAILED"; exit 1; }
grep -E '^\[  (PASSED|FAILED) ' "$build/avscan-tsan.log"
echo "ThreadSanitizer check passed"
