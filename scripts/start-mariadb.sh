#!/usr/bin/env bash
# The private MariaDB server of the database tests: its own data folder,
# socket, loopback port and ODBC configuration, a latin1 database
# "kestrum_test" with the schema of dbproviders/schema/mysql.sql, a test user
# whose password holds ";" and "}", and an administrator for the tests that
# kill connections, revoke privileges or restart the server.
#
#   scripts/start-mariadb.sh                 start (or find running), print the settings
#   scripts/start-mariadb.sh --hold PID      the same, and register PID as a user
#   scripts/start-mariadb.sh --release PID   unregister PID; stop the server when no
#                                            registered user is left and a --hold
#                                            started it
#   scripts/start-mariadb.sh --stop          stop the server
#
# The settings are printed as "export NAME=VALUE" lines for eval, and kept in
# $KS_MARIADB_DIR/test-env (NAME=VALUE lines), where the tests find them when
# their environment does not hold them. Safe to run again at any time: a
# running server is reused, the schema is reloaded only when it changed, and
# concurrent runs wait for each other.
#
# Environment: KS_MARIADB_DIR (default /tmp/kestrum-mariadb-UID),
# KS_MARIADB_PORT (default 23306, below the ephemeral range), KS_TEST_DB_PASSWORD (the test user's),
# KS_SERVER_OWNER_PID (the server ends when that process has gone).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
base="${KS_MARIADB_DIR:-${TMPDIR:-/tmp}/kestrum-mariadb-$(id -u)}"
port="${KS_MARIADB_PORT:-23306}"
# shellcheck source=scripts/lib/mariadb-common.sh
. "$src/scripts/lib/mariadb-common.sh"

mode=start holder=
case "${1:-}" in
  "") ;;
  --hold) mode=start holder="${2:?--hold needs a process id}" ;;
  --release) mode=release holder="${2:?--release needs a process id}" ;;
  --stop) mode=stop ;;
  *) echo "usage: $0 [--hold PID | --release PID | --stop]" >&2; exit 2 ;;
esac

# A new folder is private from the start; an existing one changes its mode
# only under the lock, never while another start is at work in it.
if [ ! -d "$base" ]; then
  mkdir -p "$(dirname "$base")"
  mkdir -m 700 "$base" 2>/dev/null || [ -d "$base" ]
fi
base="$(cd "$base" && pwd)"
sock="$base/mysqld.sock"
pidfile="$base/mysqld.pid"
exec 9>"$base/lock"
flock 9
chmod 700 "$base"

die() {
  echo "start-mariadb: $*" >&2
  if [ -f "$base/error.log" ]; then tail -n 20 "$base/error.log" >&2; fi
  exit 1
}

alive() { socket_alive "$sock"; }
# The server of this folder: the number in its pid file while that process
# is still this folder's server (another server may have the number since).
mark="--datadir=$base/data"
server_pid() { own_pid "$pidfile" "$mark"; }

stop_server() {
  local pid
  pid="$(server_pid)"
  if alive && [ -f "$base/admin.cnf" ]; then
    mariadb-admin --defaults-file="$base/admin.cnf" shutdown >/dev/null 2>&1 || true
  fi
  end_process "$pid" "$mark" 60 0.5
  rm -f "$base/auto-stop"
}

live_holders() {
  local n=0 f
  for f in "$base"/holders/*; do
    [ -e "$f" ] || continue
    if pid_running "$(basename "$f")"; then n=$((n + 1)); else rm -f "$f"; fi
  done
  echo "$n"
}

case "$mode" in
  stop) stop_server; exit 0 ;;
  release)
    rm -f "$base/holders/$holder"
    if [ "$(live_holders)" = 0 ] && [ -f "$base/auto-stop" ]; then stop_server; fi
    exit 0 ;;
esac

for tool in mariadbd mariadb-install-db mariadb mariadb-admin; do
  command -v "$tool" >/dev/null || die "$tool not found (scripts/install-deps.sh installs mariadb-server)"
done

# --- the server ------------------------------------------------------------
run_user=()
[ "$(id -u)" = 0 ] && run_user=(--user=root)

install_datadir() {
  rm -rf "$base/data" "$base/admin.cnf" "$base/schema.sha"
  mkdir -p "$base/tmp"
  mariadb-install-db --no-defaults --datadir="$base/data" --tmpdir="$base/tmp" "${run_user[@]}" \
    --auth-root-authentication-method=normal --skip-test-db >"$base/install.log" 2>&1 ||
    { cat "$base/install.log" >&2; die "mariadb-install-db failed"; }
}

# Tables live in the shared tablespace (--innodb-file-per-table=0): the tests
# make and drop a database of the schema's 14 tables for nearly every case,
# and a file per table (made, synced, removed) took a third of that time.
start_server() {
  rm -f "$sock" "$sock.lock" "$pidfile"
  # Its own session, so the caller's terminal and traps do not reach it; the
  # lock stays with this script.
  # A temporary folder of its own: a server starting up removes the
  # temporary tables it finds in its folder, also other servers' ones.
  mkdir -p "$base/tmp"
  setsid mariadbd --no-defaults --datadir="$base/data" --tmpdir="$base/tmp" --socket="$sock" --port="$port" \
    --bind-address=127.0.0.1 "${run_user[@]}" --pid-file="$pidfile" \
    --log-error="$base/error.log" --skip-name-resolve \
    --character-set-server=latin1 --collation-server=latin1_general_ci \
    --max-connections=500 --innodb-buffer-pool-size=64M \
    --innodb-flush-log-at-trx-commit=2 --skip-log-bin --innodb-file-per-table=0 \
    </dev/null >/dev/null 2>&1 9>&- &
  local pid=$!
  await_exec "$pid" mariadbd
  watch_owner "$pid" "$mark"
  local up=0
  wait_until_up "$pid" 120 0.5 alive || up=$?
  case "$up" in
    0) ;;
    1) die "mariadbd ended at start (port $port in use?)" ;;
    *) die "mariadbd did not answer within 60 s" ;;
  esac
}

started=0
if ! alive; then
  pid="$(server_pid)"
  if [ -n "$pid" ]; then
    # Still starting, or hung: give it the start time, then replace it.
    wait_until_up "$pid" 60 0.5 alive || true
    alive || { end_process "$pid" "$mark" 2 0.5; sleep 1; }
  fi
fi
if ! alive; then
  [ -d "$base/data/mysql" ] || install_datadir
  start_server
  started=1
fi

# --- the administrator -----------------------------------------------------
# root has no password on a fresh data folder; the first start gives root and
# the tests' administrator a random one, kept in admin.cnf (mode 0600).
adm() { mariadb --defaults-file="$base/admin.cnf" "$@"; }
if ! { [ -f "$base/admin.cnf" ] && adm -e "SELECT 1" >/dev/null 2>&1; }; then
  # A data folder whose administrator is lost is left alone: a start never
  # removes data.
  mariadb --no-defaults --socket="$sock" -uroot -e "SELECT 1" >/dev/null 2>&1 ||
    die "the administrator of $base/data is lost ($base/admin.cnf missing or refused); stop the server (--stop) and remove $base/data to start over"
  adminpw="$(random_password)"
  mariadb --no-defaults --socket="$sock" -uroot <<SQL || die "setting up the administrator failed"
CREATE USER IF NOT EXISTS '$admin'@'localhost' IDENTIFIED BY '$adminpw';
CREATE USER IF NOT EXISTS '$admin'@'127.0.0.1' IDENTIFIED BY '$adminpw';
GRANT ALL PRIVILEGES ON *.* TO '$admin'@'localhost' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$admin'@'127.0.0.1' WITH GRANT OPTION;
ALTER USER 'root'@'localhost' IDENTIFIED BY '$adminpw';
FLUSH PRIVILEGES;
SQL
  umask 077
  printf '[client]\nuser=%s\npassword=%s\nsocket=%s\n' "$admin" "$adminpw" "$sock" >"$base/admin.cnf"
  umask 022
fi
adminpw="$(sed -n 's/^password=//p' "$base/admin.cnf")"
# A server found running keeps the port it has.
port="$(adm -N -e "SELECT @@port")" || die "the server does not answer its administrator"

# --- the test database and user --------------------------------------------
sqlpw="$(sql_quote "$password")"
adm <<SQL || die "setting up the test user failed"
CREATE USER IF NOT EXISTS '$user'@'localhost' IDENTIFIED BY '$sqlpw';
CREATE USER IF NOT EXISTS '$user'@'127.0.0.1' IDENTIFIED BY '$sqlpw';
ALTER USER '$user'@'localhost' IDENTIFIED BY '$sqlpw';
ALTER USER '$user'@'127.0.0.1' IDENTIFIED BY '$sqlpw';
GRANT ALL PRIVILEGES ON \`$db\`.* TO '$user'@'localhost';
GRANT ALL PRIVILEGES ON \`$db\`.* TO '$user'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`kt\\_%\`.* TO '$user'@'localhost';
GRANT ALL PRIVILEGES ON \`kt\\_%\`.* TO '$user'@'127.0.0.1';
SQL

[ -f "$schema" ] || die "schema $schema not found"
want="$(sha256sum "$schema" | cut -d' ' -f1)"
have="$(cat "$base/schema.sha" 2>/dev/null || true)"
exists="$(adm -N -e "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME='$db'")"
if [ "$want" != "$have" ] || [ "$exists" != 1 ]; then
  adm -e "DROP DATABASE IF EXISTS \`$db\`;
          CREATE DATABASE \`$db\` CHARACTER SET latin1 COLLATE latin1_general_ci;" ||
    die "creating database $db failed"
  adm "$db" <"$schema" || die "loading $schema failed"
  echo "$want" >"$base/schema.sha"
fi

# --- ODBC configuration ----------------------------------------------------
maodbc="$(find_driver libmaodbc.so)"
tdsodbc="$(find_driver libtdsodbc.so)"
mkdir -p "$base/odbc"
write_odbcinst() {  # file, pooling Yes/No
  cat >"$base/odbc/$1" <<INI
[ODBC]
Pooling=$2

[MariaDB Unicode]
Description=MariaDB Connector/ODBC (Unicode)
Driver=$maodbc
Threading=0
CPTimeout=60

[FreeTDS]
Description=FreeTDS (SQL Server)
Driver=$tdsodbc
CPTimeout=60
INI
}
write_odbcinst odbcinst.ini No
write_odbcinst odbcinst-pooled.ini Yes
cat >"$base/odbc/odbc.ini" <<INI
[$db]
Description=Kestrum test database
Driver=MariaDB Unicode
Server=127.0.0.1
Port=$port
Database=$db
CHARSET=latin1
CONN_TIMEOUT=5
INI

# --- settings --------------------------------------------------------------
if [ "$started" = 1 ] && [ -n "$holder" ]; then touch "$base/auto-stop"; fi
if [ -n "$holder" ]; then mkdir -p "$base/holders"; touch "$base/holders/$holder"; fi

settings=(
  "KS_MARIADB_DIR=$base"
  "KS_MARIADB_SOCKET=$sock"
  "KS_MARIADB_PORT=$port"
  "KS_MARIADB_ADMIN_USER=$admin"
  "KS_MARIADB_ADMIN_PASSWORD=$adminpw"
  "KS_TEST_DSN=$db"
  "KS_TEST_DB=$db"
  "KS_TEST_DB_USER=$user"
  "KS_TEST_DB_PASSWORD=$password"
  "KS_TEST_ODBC_DRIVER=MariaDB Unicode"
  "ODBCSYSINI=$base/odbc"
  "ODBCINSTINI=odbcinst.ini"
  "ODBCINI=$base/odbc/odbc.ini"
)
write_settings "$base/test-env" "${settings[@]}"
