#!/usr/bin/env bash
# ThreadSanitizer check of the spam filter: builds the filter, its test, the
# test host and spamtrain with -fsanitize=thread in a separate build folder and
# runs the tests that drive the filter from several threads (eight threads
# scoring at once; two processes sharing the update mutex). Any report fails.
#
#   tests/bayesflt/run-tsan.sh [BUILD_DIR]      (default: /tmp/kestrum-build-tsan)
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-/tmp/kestrum-build-tsan}"
flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build "$build" -j "${KS_JOBS:-4}" --target bayesflt bayesflt_host bayesflt_test spamtrain
# TSan needs a fixed address layout; lower ASLR entropy when the kernel's is too high for it.
run=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then run=(setarch "$(uname -m)" -R); fi
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$src/tests/bayesflt/tsan.supp ${TSAN_OPTIONS:-}"
KS_BUILD_DIR="$build" KS_SOURCE_DIR="$src" "${run[@]}" "$build/tests/bayesflt_test" \
  --gtest_filter='*EightThreads*:*SecondProcess*:*TrainingRequests*' >"$build/bayesflt-tsan.log" 2>&1 \
  || { grep -v '^Element: ' "$build/bayesflt-tsan.log" | tail -80; echo "ThreadSanitizer check FAILED"; exit 1; }
grep -E '^\[  (PASSED|FAILED) ' "$build/bayesflt-tsan.log"
echo "ThreadSanitizer check passed"
