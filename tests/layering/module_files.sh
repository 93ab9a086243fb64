# Sourced by the layering checks. module_files PRUNED [testing]: the module
# sources under the current folder, "./"-prefixed and sorted. Left out: PRUNED
# (the platform layer, or the part of it a check leaves out), the folders
# allowed to reach the system (tools, stand-ins, tests, benchmarks, fuzz
# targets), build folders, and unit tests with their fixtures; with "testing",
# also the files of testing/ folders (fakes that only tests link).
module_files() {
  _testing=
  [ "${2:-}" = testing ] && _testing='|/testing/[^/]*'
  find . \( -path "./$1" -o -path ./tools -o -path ./standins -o -path ./tests \
            -o -path ./bench -o -path ./fuzz -o -path './build*' -o -path ./.git \) -prune \
       -o -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.cc' -o -name '*.hpp' \) -print |
    grep -v -E "(_test\.cpp|_test\.h|test_support\.h|_testapi\.h$_testing)\$" | sort
}
