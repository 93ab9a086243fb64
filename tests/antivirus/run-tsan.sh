#!/usr/bin/env bash
# ThreadSanitizer check of the antivirus filter: builds the filter, its test,
# the plug-in stand-ins and the test scanners with -fsanitize=thread in a
# separate build folder and runs the tests that drive the filter from several
# threads (eight threads with many messages through a plug-in and a
# command-line agent; Single Instance scans). Any report fails.
#
#   tests/antivirus/run-tsan.sh [BUILD_DIR]      (default: /tmp/kestrum-build-tsan)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../support/tsan.sh"
ks_tsan_check "${1:-/tmp/kestrum-build-tsan}" avscan "$here/tsan.supp" avscan_test \
  '*EightThreads*:*SingleInstance*:*ProcessingOrder*' \
  avscan avscan_32 avscan_test avplugin_all optprov_all \
  av_fakescan av_resident
