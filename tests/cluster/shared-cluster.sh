#!/usr/bin/env bash
# The Galera cluster that the cluster tests of one ctest run share (the ctest
# fixture "galera"), so that the run makes one cluster instead of one per
# test:
#
#   tests/cluster/shared-cluster.sh start   make it (scripts/start-galera.sh
#                                           --fresh) on free loopback ports
#   tests/cluster/shared-cluster.sh stop    stop it and remove its folder
#
# It lives in $TMPDIR/kestrum-galera-ctest-PID, PID being the ctest process
# that runs this script, which owns it: its nodes and arbitrator end with
# that ctest, also when it is killed. A test finds it by its own parent
# process (kstest::db::GaleraCluster); run alone, outside ctest, a test makes
# its own.
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
owner="$PPID"
dir="${TMPDIR:-/tmp}/kestrum-galera-ctest-$owner"
galera() {  # galera PORT ARGS...
  local port="$1"
  shift
  # A node not Synced within two minutes fails the start with its log.
  KS_GALERA_DIR="$dir" KS_GALERA_PORT="$port" KS_SERVER_OWNER_PID="$owner" KS_GALERA_WAIT=120 \
    "$src/scripts/start-galera.sh" "$@"
}
# Ends a cluster in the folder and removes it. Only a folder of this ctest
# process or of an earlier one of the same number, which has ended (and its
# nodes with it, by their watchers), is ever there.
remove() {
  [ -d "$dir" ] || return 0
  galera "${1:-23500}" --stop >/dev/null 2>&1 || true
  rm -rf "$dir"
}
case "${1:-}" in
  start)
    remove
    # Blocks of 16 ports spread by process id, below the ephemeral range; a
    # port in use (start-galera.sh refuses it before it makes anything, or a
    # node fails to bind one taken meanwhile) costs a try on other ports.
    out=""
    for attempt in 0 1 2 3 4; do
      port=$((24000 + ((owner * 7919 + attempt * 104729) % 480) * 16))
      if out="$(galera "$port" --fresh 2>&1)"; then
        echo "shared cluster in $dir (ports from $port)"
        exit 0
      fi
      remove "$port"
      case "$out" in *"already in use"*) ;; *) break ;; esac
    done
    echo "$out" >&2
    echo "shared-cluster: the cluster did not start" >&2
    exit 1 ;;
  stop)
    port="$(sed -n 's/^KS_GALERA_PORT1=//p' "$dir/test-env" 2>/dev/null || true)"
    remove "${port:-23500}"
    exit 0 ;;
  *)
    echo "usage: $0 start | stop" >&2
    exit 2 ;;
esac
