# shellcheck shell=bash
# Shell functions shared by scripts/start-mariadb.sh and scripts/start-galera.sh
# (sourced, never run; the sourcing script sets src): the test database's
# names, knowing a process as one's own, waiting for a server started in the
# background to answer, ending one, a watcher that ends it with its owner, the
# ODBC drivers' files and the settings file. The functions print nothing (but
# write_settings) and leave the reporting of a failure to the caller.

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

# own_process PID MARK: true when process PID runs with MARK as one of its
# arguments (a server with its own --datadir=..., the arbitrator with its own
# log). A pid file's number alone is no proof: once its process has ended the
# number may belong to another one, also another server on the machine, which
# a script must never signal or wait for.
own_process() {
  local a
  [ -n "$1" ] && [ -r "/proc/$1/cmdline" ] || return 1
  while IFS= read -r -d '' a; do
    [ "$a" != "$2" ] || return 0
  done <"/proc/$1/cmdline" 2>/dev/null
  return 1
}
# own_pid FILE MARK: prints the number in pid file FILE while that process is
# the one MARK names (own_process); nothing otherwise.
own_pid() {
  local pid
  pid="$(cat "$1" 2>/dev/null || true)"
  if own_process "$pid" "$2"; then echo "$pid"; fi
  return 0
}

# True when the server behind the socket answers a ping.
socket_alive() { mariadb-admin --no-defaults --socket="$1" --connect-timeout=2 ping >/dev/null 2>&1; }

# A process started in the background is the script's fork until it has run
# setsid and then the program, which takes a moment (longer on a loaded
# machine): until then neither its name nor its arguments are the program's,
# and it would pass for one that has ended, or for another process. Waits,
# while the process lives, until it runs the program (at most 20 s).
await_exec() {  # pid, program name
  local _
  for _ in $(seq 1 400); do
    [ "$(cat "/proc/$1/comm" 2>/dev/null)" != "$2" ] || return 0
    pid_running "$1" || return 0
    sleep 0.05
  done
}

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

# end_process PID MARK TRIES PAUSE: waits up to TRIES times PAUSE seconds for
# process PID to end (after a shutdown was asked for), then kills it, while it
# is still the process that MARK names (own_process).
end_process() {
  local pid="$1" mark="$2" tries="$3" pause="$4" _
  for _ in $(seq 1 "$tries"); do
    own_process "$pid" "$mark" || return 0
    sleep "$pause"
  done
  if own_process "$pid" "$mark"; then kill -9 "$pid" 2>/dev/null || true; fi
}

# With KS_SERVER_OWNER_PID set (a test that owns the server), a watcher ends
# the server when that process has gone, also when it was killed before it
# could stop the server itself; only while the server is still the process
# that MARK names (own_process), never a later one of the same number.
watch_owner() {  # server pid, mark
  local owner="${KS_SERVER_OWNER_PID:-}" server="$1" mark="$2"
  [ -n "$owner" ] || return 0
  # shellcheck disable=SC2016 # the watcher's own script, expanded by its shell
  setsid bash -c "$(declare -f own_process)"'
    while kill -0 "$0" 2>/dev/null && own_process "$1" "$2"; do sleep 1; done
    if own_process "$1" "$2"; then
      kill -TERM "$1"
      for _ in $(seq 1 20); do own_process "$1" "$2" || exit 0; sleep 0.5; done
      own_process "$1" "$2" && kill -9 "$1"
    fi' "$owner" "$server" "$mark" </dev/null >/dev/null 2>&1 9>&- &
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
