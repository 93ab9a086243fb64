# shellcheck shell=bash
# Shell functions shared by scripts/start-mariadb.sh and scripts/start-galera.sh
# (sourced, never run; the sourcing script sets src): the test database's
# names, waiting for a server started in the background to answer, ending one,
# a watcher that ends it with its owner, the ODBC drivers' files and the
# settings file. The functions print nothing (but write_settings) and leave the
# reporting of a failure to the caller.

# The test database, its user (whose password holds ";" and "}") and the
# tests' administrator, the same for the single server and the cluster.
db=kestrum_test
user=kestrum
default_password='ks;test}pw'
password="${KS_TEST_DB_PASSWORD:-$default_password}"
admin=ksadmin
schema="$src/dbproviders/schema/mysql.sql"

# The password as it goes between single quotes in SQL.
sql_quote() { local q="${1//\\/\\\\}"; printf '%s' "${q//\'/\\\'}"; }

# A random password of 24 letters and digits.
random_password() { head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 24; }

pid_running() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

# True when the server behind the socket answers a ping.
socket_alive() { mariadb-admin --no-defaults --socket="$1" --connect-timeout=2 ping >/dev/null 2>&1; }

# wait_until_up PID TRIES PAUSE COMMAND...: runs COMMAND up to TRIES times,
# PAUSE seconds apart, until it succeeds (0) while process PID runs. 1: the
# process ended first; 2: time ran out.
wait_until_up() {
  local pid="$1" tries="$2" pause="$3" _
  shift 3
  for _ in $(seq 1 "$tries"); do
    if "$@"; then return 0; fi
    pid_running "$pid" || return 1
    sleep "$pause"
  done
  return 2
}

# end_process PID TRIES PAUSE: waits up to TRIES times PAUSE seconds for
# process PID to end (after a shutdown was asked for), then kills it.
end_process() {
  local pid="$1" tries="$2" pause="$3" _
  for _ in $(seq 1 "$tries"); do
    pid_running "$pid" || return 0
    sleep "$pause"
  done
  if pid_running "$pid"; then kill -9 "$pid" 2>/dev/null || true; fi
}

# With KS_SERVER_OWNER_PID set (a test that owns the server), a watcher ends
# the server when that process has gone, also when it was killed before it
# could stop the server itself.
watch_owner() {  # server pid
  local owner="${KS_SERVER_OWNER_PID:-}" server="$1"
  [ -n "$owner" ] || return 0
  setsid bash -c 'while kill -0 "$0" 2>/dev/null && kill -0 "$1" 2>/dev/null; do sleep 1; done
    if kill -0 "$1" 2>/dev/null; then
      kill -TERM "$1"; for _ in $(seq 1 20); do kill -0 "$1" 2>/dev/null || exit 0; sleep 0.5; done
      kill -9 "$1"
    fi' "$owner" "$server" </dev/null >/dev/null 2>&1 9>&- &
}

# The path of an ODBC driver library (its bare name when none is found).
find_driver() {
  local d
  for d in /usr/lib/x86_64-linux-gnu/odbc /usr/lib/"$(uname -m)"-linux-gnu/odbc /usr/lib64 /usr/lib/odbc /usr/lib; do
    [ -f "$d/$1" ] && { echo "$d/$1"; return; }
  done
  echo "$1"
}

# write_settings FILE NAME=VALUE...: keeps the settings in FILE (mode 0600) and
# prints them as export lines for eval.
write_settings() {
  local file="$1" s
  shift
  (umask 077 && printf '%s\n' "$@" >"$file")
  for s in "$@"; do printf 'export %s=%q\n' "${s%%=*}" "${s#*=}"; done
}
