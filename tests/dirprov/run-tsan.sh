#!/usr/bin/env bash
# ThreadSanitizer check of the directory front-end: builds dirprov, its test,
# the directory provider and sink stand-ins, the option provider and the
# remote administration peer with -fsanitize=thread in a separate build folder
# and runs the tests that call dirprov from eight threads at once (record
# calls and the entry API, locally and through the peer). Any report
# fails.
#
#   tests/dirprov/run-tsan.sh [BUILD_DIR]      (default: /tmp/kestrum-build-tsan)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../support/tsan.sh"
ks_tsan_check "${1:-/tmp/kestrum-build-tsan}" dirprov /dev/null dirprov_test '*EightThreads*' \
  dirprov dirprov_test mockdir mockdir_db dirsinks optprov ksadmind
