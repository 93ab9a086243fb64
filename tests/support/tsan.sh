# ThreadSanitizer check shared by the modules' run-tsan.sh scripts; source it
# and call ks_tsan_check. It builds the targets with -fsanitize=thread in a
# separate build folder and runs one test program with a gtest filter. Any
# report fails.
#
#   ks_tsan_check BUILD_DIR NAME SUPPRESSIONS TEST FILTER TARGET...
ks_tsan_check() {
  local build="$1" name="$2" supp="$3" test="$4" filter="$5"
  shift 5
  local src flags log
  src="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  flags="-fsanitize=thread -fno-omit-frame-pointer"
  log="$build/$name-tsan.log"
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread >/dev/null
  cmake --build "$build" -j "${KS_JOBS:-4}" --target "$@"
  # TSan needs a fixed address layout; lower ASLR entropy when the kernel's is too high for it.
  local run=()
  if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then run=(setarch "$(uname -m)" -R); fi
  export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$supp ${TSAN_OPTIONS:-}"
  KS_BUILD_DIR="$build" KS_SOURCE_DIR="$src" "${run[@]}" "$build/tests/$test" --gtest_filter="$filter" >"$log" 2>&1 \
    || { grep -v '^Element: ' "$log" | tail -80; echo "ThreadSanitizer check FAILED"; exit 1; }
  grep -E '^\[  (PASSED|FAILED) ' "$log"
  echo "ThreadSanitizer check passed"
}
