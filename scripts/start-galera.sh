#!/usr/bin/env bash
# A two-node MariaDB Galera cluster on this machine for the cluster tests:
# each node with its own data folder, socket and loopback ports, group
# communication (gcomm) on 127.0.0.1, state transfer by rsync, and an
# arbitrator (garbd) as the third voting member, so that the survivor of a
# crashed node keeps the majority (2 votes of 3) and goes on serving. The
# nodes wait for causal reads (wsrep_sync_wait=3: a read, update or delete
# first sees every change the cluster has acknowledged). The first node
# bootstraps the cluster and gets the database "kestrum_test" with the schema
# of dbproviders/schema/mysql.sql, the test user and an administrator; the
# second joins and receives them by state transfer.
#
#   scripts/start-galera.sh                start both nodes and the arbitrator
#                                          (or find them running), print the
#                                          settings as export lines
#   scripts/start-galera.sh --stop         stop both nodes and the arbitrator
#   scripts/start-galera.sh --stop-node N  stop node N (1 or 2)
#   scripts/start-galera.sh --kill-node N  kill node N with SIGKILL (a crash)
#   scripts/start-galera.sh --start-node N start node N again; it rejoins the
#                                          cluster and takes what it missed
#
# The settings are also kept in $KS_GALERA_DIR/test-env (NAME=VALUE lines):
# KS_GALERA_DIR, KS_GALERA_PORT1/2 and KS_GALERA_SOCKET1/2 (the nodes' SQL
# ports and sockets), KS_GALERA_DSN1/2 (DSNs of the private odbc.ini, one per
# node), the test user and administrator as for scripts/start-mariadb.sh, and
# ODBCSYSINI/ODBCINSTINI/ODBCINI.
#
# Environment: KS_GALERA_DIR (default /tmp/kestrum-galera-UID),
# KS_GALERA_PORT (first of the nine consecutive ports used, default 23500: two
# SQL ports, two group ports, two incremental and two full state-transfer
# ports, and the arbitrator's group port), KS_TEST_DB_PASSWORD,
# KS_SERVER_OWNER_PID (the nodes and the arbitrator end when that process has
# gone).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
base="${KS_GALERA_DIR:-${TMPDIR:-/tmp}/kestrum-galera-$(id -u)}"
p0="${KS_GALERA_PORT:-23500}"
# shellcheck source=scripts/lib/mariadb-common.sh
. "$src/scripts/lib/mariadb-common.sh"

mode=start node=
case "${1:-}" in
  "") ;;
  --stop) mode=stop ;;
  --stop-node) mode=stop-node node="${2:?--stop-node needs 1 or 2}" ;;
  --kill-node) mode=kill-node node="${2:?--kill-node needs 1 or 2}" ;;
  --start-node) mode=start-node node="${2:?--start-node needs 1 or 2}" ;;
  *) echo "usage: $0 [--stop | --stop-node N | --kill-node N | --start-node N]" >&2; exit 2 ;;
esac
case "$node" in ""|1|2) ;; *) echo "start-galera: node must be 1 or 2" >&2; exit 2 ;; esac

mkdir -p "$base"
chmod 700 "$base"
base="$(cd "$base" && pwd)"
umask 022
exec 9>"$base/lock"
flock 9

provider=""
for f in /usr/lib/galera/libgalera_smm.so /usr/lib/galera-4/libgalera_smm.so /usr/lib64/galera-4/libgalera_smm.so; do
  [ -f "$f" ] && { provider="$f"; break; }
done

die() {
  echo "start-galera: $*" >&2
  local n
  for f in node1/error.log node2/error.log garbd.log; do
    if [ -f "$base/$f" ]; then
      echo "--- $f" >&2
      tail -n 15 "$base/$f" >&2
    fi
  done
  exit 1
}

# Ports of node n: SQL, gcomm, incremental state transfer, rsync state transfer.
sql_port() { echo $((p0 + $1 - 1)); }
gcomm_port() { echo $((p0 + 2 + $1 - 1)); }
ist_port() { echo $((p0 + 4 + $1 - 1)); }
sst_port() { echo $((p0 + 6 + $1 - 1)); }
arb_port() { echo $((p0 + 8)); }
cluster_address="gcomm://127.0.0.1:$(gcomm_port 1),127.0.0.1:$(gcomm_port 2)"
# Failure detection of the group, the same on every member: a member silent
# for 3 s is suspected, one silent for 6 s leaves the view.
evs="evs.suspect_timeout=PT3S;evs.inactive_timeout=PT6S;evs.install_timeout=PT4S"
sock() { echo "$base/node$1/mysqld.sock"; }
pidfile() { echo "$base/node$1/mysqld.pid"; }
node_pid() { cat "$(pidfile "$1")" 2>/dev/null || true; }
alive() { socket_alive "$(sock "$1")"; }
adm() { local n="$1"; shift; mariadb --defaults-file="$base/admin.cnf" --socket="$(sock "$n")" "$@"; }
wsrep_state() {
  adm "$1" -N -e "SHOW STATUS LIKE 'wsrep_local_state_comment'" 2>/dev/null | cut -f2
}
cluster_size() {
  adm "$1" -N -e "SHOW STATUS LIKE 'wsrep_cluster_size'" 2>/dev/null | cut -f2
}

stop_node() {
  local n="$1" pid
  pid="$(node_pid "$n")"
  if alive "$n" && [ -f "$base/admin.cnf" ]; then
    mariadb-admin --defaults-file="$base/admin.cnf" --socket="$(sock "$n")" shutdown >/dev/null 2>&1 || true
  fi
  end_process "$pid" 120 0.25
}

kill_node() {
  local pid
  pid="$(node_pid "$1")"
  pid_running "$pid" || return 0
  kill -9 "$pid" 2>/dev/null || true
  end_process "$pid" 40 0.25
}

# The arbitrator: a member of the group that votes but keeps no data.
arb_pidfile="$base/garbd.pid"
arb_pid() {
  local pid
  pid="$(cat "$arb_pidfile" 2>/dev/null || true)"
  # Only while that process is still the arbitrator (not a reused number).
  [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = garbd ] && echo "$pid"
  return 0
}
start_arbitrator() {
  [ -z "$(arb_pid)" ] || return 0
  command -v garbd >/dev/null || die "garbd not found (package galera-arbitrator-4; scripts/install-deps.sh installs it)"
  (cd "$base" && exec setsid garbd --address "$cluster_address" --group kestrum_test --name arbitrator \
    --options "gmcast.listen_addr=tcp://127.0.0.1:$(arb_port);$evs" --log "$base/garbd.log" \
    </dev/null >/dev/null 2>&1 9>&-) &
  local pid=$!
  echo "$pid" >"$arb_pidfile"
  watch_owner "$pid"
}
stop_arbitrator() {
  local pid
  pid="$(arb_pid)"
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    end_process "$pid" 40 0.25
  fi
  rm -f "$arb_pidfile"
}

# As root the nodes run as the "mysql" user: the joiner's rsync daemon drops
# root for "nobody" otherwise, and could not write the data folder.
run_user=() owner=""
if [ "$(id -u)" = 0 ]; then
  owner="$(id -un mysql 2>/dev/null || echo nobody)"
  run_user=(--user="$owner")
  chmod 711 "$base"
fi
own() { [ -z "$owner" ] || chown -R "$owner" "$@"; }

# Up when it answers and has synced with the cluster (before the cluster has
# its administrator, answering is enough).
node_ready() {
  alive "$1" && { [ ! -f "$base/admin.cnf" ] || [ "$(wsrep_state "$1")" = Synced ]; }
}

# A node that crashed left no position in its state file (seqno -1), but
# InnoDB knows the last change it committed: recovered here, it lets the node
# rejoin by incremental state transfer, which the other node serves while it
# goes on writing, instead of by a full one, during which rsync locks the
# other node's tables. Prints uuid:seqno, or nothing when not needed or not
# found (the node then takes a full transfer).
recovered_position() {
  local dir="$base/node$1"
  grep -q '^seqno:[[:space:]]*-1' "$dir/data/grastate.dat" 2>/dev/null || return 0
  rm -f "$dir/recover.log"
  mariadbd --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" --socket="$dir/recover.sock" \
    --skip-networking "${run_user[@]}" --pid-file="$dir/recover.pid" --log-error="$dir/recover.log" \
    --innodb-buffer-pool-size=64M --binlog-format=ROW --default-storage-engine=InnoDB \
    --wsrep-on=ON --wsrep-provider="$provider" --wsrep-cluster-address="$cluster_address" \
    --wsrep-recover </dev/null >/dev/null 2>&1 9>&- || true
  [ -f "$dir/recover.log" ] || return 0
  sed -n 's/.*WSREP: Recovered position: *\([0-9a-f-]*:-\{0,1\}[0-9]*\).*/\1/p' "$dir/recover.log" 2>/dev/null |
    tail -n 1
}

start_node() {  # n, extra arguments (--wsrep-new-cluster for the first node)
  local n="$1"; shift
  local dir="$base/node$n"
  # A temporary folder of its own: a server starting up removes the
  # temporary tables it finds in its folder, also other servers' ones.
  mkdir -p "$dir/tmp"
  own "$dir"
  rm -f "$(sock "$n")" "$(sock "$n").lock" "$(pidfile "$n")"
  local position
  position="$(recovered_position "$n")"
  [ -z "$position" ] || set -- "$@" --wsrep-start-position="$position"
  setsid mariadbd --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" --socket="$(sock "$n")" \
    --port="$(sql_port "$n")" --bind-address=127.0.0.1 "${run_user[@]}" \
    --pid-file="$(pidfile "$n")" --log-error="$dir/error.log" --skip-name-resolve \
    --character-set-server=latin1 --collation-server=latin1_general_ci \
    --max-connections=500 --innodb-buffer-pool-size=64M --innodb-flush-log-at-trx-commit=2 \
    --binlog-format=ROW --default-storage-engine=InnoDB --innodb-autoinc-lock-mode=2 \
    --wsrep-on=ON --wsrep-provider="$provider" --wsrep-cluster-name=kestrum_test \
    --wsrep-cluster-address="$cluster_address" --wsrep-sync-wait=3 \
    --wsrep-node-name="node$n" --wsrep-node-address="127.0.0.1" \
    --wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:$(gcomm_port "$n");ist.recv_addr=127.0.0.1:$(ist_port "$n");gcache.size=64M;$evs" \
    --wsrep-sst-method=rsync --wsrep-sst-receive-address="127.0.0.1:$(sst_port "$n")" \
    "$@" </dev/null >/dev/null 2>&1 9>&- &
  local pid=$!
  watch_owner "$pid"
  # Ready when the node says it is (Synced), for as long as its process runs:
  # a node that rejoins after a crash of the whole cluster waits for its peers
  # and may take a state transfer, which no fixed time bounds. The cap only
  # ends a node that is stuck for good.
  local up=0
  wait_until_up "$pid" 3600 0.25 node_ready "$n" || up=$?
  case "$up" in
    0) ;;
    1) die "node $n ended at start" ;;
    *) die "node $n was not Synced within 15 min (state: $(wsrep_state "$n" || true))" ;;
  esac
}

case "$mode" in
  stop)
    stop_node 2
    stop_node 1
    stop_arbitrator
    exit 0 ;;
  stop-node)
    stop_node "$node"
    exit 0 ;;
  kill-node)
    kill_node "$node"
    exit 0 ;;
  start-node)
    alive "$node" || start_node "$node"
    exit 0 ;;
esac

for tool in mariadbd mariadb-install-db mariadb mariadb-admin rsync wsrep_sst_rsync; do
  command -v "$tool" >/dev/null || die "$tool not found (scripts/install-deps.sh installs it)"
done
[ -n "$provider" ] || die "libgalera_smm.so not found (package galera-4)"

# --- the cluster -----------------------------------------------------------
size="$(cluster_size 1 || true)"
if ! { alive 1 && alive 2 && [ -f "$base/admin.cnf" ] && { [ "$size" = 2 ] || [ "$size" = 3 ]; }; }; then
  # A fresh cluster every time one is not fully running: both data folders
  # are made again, so no stale cluster state decides who bootstraps.
  stop_node 2
  stop_node 1
  stop_arbitrator
  rm -rf "$base/node1" "$base/node2" "$base/admin.cnf"
  mkdir -p "$base/node1" "$base/node2"
  own "$base/node1" "$base/node2"
  mkdir -p "$base/node1/tmp"
  own "$base/node1"
  mariadb-install-db --no-defaults --datadir="$base/node1/data" --tmpdir="$base/node1/tmp" "${run_user[@]}" \
    --auth-root-authentication-method=normal --skip-test-db >"$base/node1/install.log" 2>&1 ||
    { cat "$base/node1/install.log" >&2; die "mariadb-install-db failed"; }
  start_node 1 --wsrep-new-cluster
  adminpw="$(random_password)"
  sqlpw="$(sql_quote "$password")"
  mariadb --no-defaults --socket="$(sock 1)" -uroot <<SQL || die "setting up node 1 failed"
CREATE USER '$admin'@'localhost' IDENTIFIED BY '$adminpw';
CREATE USER '$admin'@'127.0.0.1' IDENTIFIED BY '$adminpw';
GRANT ALL PRIVILEGES ON *.* TO '$admin'@'localhost' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$admin'@'127.0.0.1' WITH GRANT OPTION;
CREATE USER '$user'@'localhost' IDENTIFIED BY '$sqlpw';
CREATE USER '$user'@'127.0.0.1' IDENTIFIED BY '$sqlpw';
GRANT ALL PRIVILEGES ON \`$db\`.* TO '$user'@'localhost';
GRANT ALL PRIVILEGES ON \`$db\`.* TO '$user'@'127.0.0.1';
ALTER USER 'root'@'localhost' IDENTIFIED BY '$adminpw';
CREATE DATABASE \`$db\` CHARACTER SET latin1 COLLATE latin1_general_ci;
SQL
  umask 077
  printf '[client]\nuser=%s\npassword=%s\n' "$admin" "$adminpw" >"$base/admin.cnf"
  umask 022
  adm 1 "$db" <"$schema" || die "loading $schema failed"
  # The second node starts empty and takes everything by state transfer.
  mkdir -p "$base/node2/data"
  start_node 2
fi
start_arbitrator
for _ in $(seq 1 120); do
  [ "$(cluster_size 1)" = 3 ] && [ "$(wsrep_state 2)" = Synced ] && break
  sleep 0.25
done
[ "$(cluster_size 1)" = 3 ] || die "the cluster did not reach its three members (two nodes and the arbitrator)"
adminpw="$(sed -n 's/^password=//p' "$base/admin.cnf")"

# --- ODBC configuration ----------------------------------------------------
mkdir -p "$base/odbc"
# odbcinst-pooled.ini: the same with unixODBC's pooling on, as servers with a
# connection per operation run (bench_cluster).
for pooling in No Yes; do
  ini=odbcinst.ini
  [ "$pooling" = No ] || ini=odbcinst-pooled.ini
  cat >"$base/odbc/$ini" <<INI
[ODBC]
Pooling=$pooling

[MariaDB Unicode]
Description=MariaDB Connector/ODBC (Unicode)
Driver=$(find_driver libmaodbc.so)
Threading=0
CPTimeout=60
INI
done
: >"$base/odbc/odbc.ini"
for n in 1 2; do
  cat >>"$base/odbc/odbc.ini" <<INI
[kestrum_node$n]
Description=Kestrum test cluster, node $n
Driver=MariaDB Unicode
Server=127.0.0.1
Port=$(sql_port "$n")
Database=$db
CHARSET=latin1
CONN_TIMEOUT=5

INI
done

settings=(
  "KS_GALERA_DIR=$base"
  "KS_GALERA_PORT1=$(sql_port 1)"
  "KS_GALERA_PORT2=$(sql_port 2)"
  "KS_GALERA_SOCKET1=$(sock 1)"
  "KS_GALERA_SOCKET2=$(sock 2)"
  "KS_GALERA_DSN1=kestrum_node1"
  "KS_GALERA_DSN2=kestrum_node2"
  "KS_MARIADB_ADMIN_USER=$admin"
  "KS_MARIADB_ADMIN_PASSWORD=$adminpw"
  "KS_TEST_DB=$db"
  "KS_TEST_DB_USER=$user"
  "KS_TEST_DB_PASSWORD=$password"
  "KS_TEST_ODBC_DRIVER=MariaDB Unicode"
  "ODBCSYSINI=$base/odbc"
  "ODBCINSTINI=odbcinst.ini"
  "ODBCINI=$base/odbc/odbc.ini"
)
write_settings "$base/test-env" "${settings[@]}"
