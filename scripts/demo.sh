#!/usr/bin/env bash
# The demo: a private registry and event log in a temporary folder, settings
# written and read back with ksreg, and the event log shown.
set -euo pipefail
cd "$(dirname "$0")/.."
bin="$PWD/build/bin"
demo="$(mktemp -d /tmp/kestrum-demo-XXXXXX)"
export KESTRUM_REGISTRY="$demo/hklm.db" KESTRUM_USER_REGISTRY="$demo/hkcu.db"
export KESTRUM_EVENT_LOG="$demo/events.log" KESTRUM_EVENT_SYSLOG=0
root='HKLM\SOFTWARE\Wow6432Node\Kestrum\Kestrum'
echo "== registry in $demo"
"$bin/ksreg" add "$root" /v "Application Directory" /t REG_SZ /d "$PWD/build/lib" /f
"$bin/ksreg" add "$root\\Providers" /v "Configuration Directory" /t REG_SZ /d "$demo/config" /f
"$bin/ksreg" add "$root\\Providers" /v "Block File Timeout" /t REG_DWORD /d 30 /f
"$bin/ksreg" query "$root" /s
echo "== the same key as a 32-bit process names it"
"$bin/ksreg" query 'HKLM\SOFTWARE\Kestrum\Kestrum' /reg:32
echo "== event log ($KESTRUM_EVENT_LOG)"
cat "$KESTRUM_EVENT_LOG" 2>/dev/null || echo "(empty)"
