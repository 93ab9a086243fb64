#!/usr/bin/env bash
# ThreadSanitizer check of the SMTP front-end: builds smtpprov, its test, the
# scripted providers and the remote administration peer with
# -fsanitize=thread in a separate build folder and runs the tests that call
# smtpprov from eight threads at once (locally, and through the peer). Any
# report fails.
#
#   tests/smtpprov/run-tsan.sh [BUILD_DIR]      (default: /tmp/kestrum-build-tsan)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../support/tsan.sh"
ks_tsan_check "${1:-/tmp/kestrum-build-tsan}" smtpprov /dev/null smtpprov_test '*EightThreads*' \
  smtpprov smtpprov_test mocksmtp mocksmtp_lean ksadmind
