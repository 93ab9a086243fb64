#!/usr/bin/env bash
# ThreadSanitizer check of the spam filter: builds the filter, its test, the
# test host and spamtrain with -fsanitize=thread in a separate build folder and
# runs the tests that drive the filter from several threads (eight threads
# scoring at once; two processes sharing the update mutex). Any report fails.
#
#   tests/bayesflt/run-tsan.sh [BUILD_DIR]      (default: /tmp/kestrum-build-tsan)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../support/tsan.sh"
ks_tsan_check "${1:-/tmp/kestrum-build-tsan}" bayesflt "$here/tsan.supp" bayesflt_test \
  '*EightThreads*:*SecondProcess*:*TrainingRequests*' \
  bayesflt bayesflt_host bayesflt_test spamtrain
