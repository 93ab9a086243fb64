#!/usr/bin/env bash
# A two-node MariaDB Galera cluster on this machine for the cluster tests:
# each node with its own data folder, socket and loopback ports, group
# communication (gcomm) on 127.0.0.1, state transfer by rsync, and an
# arbitrator (garbd) as the third voting member, so that the survivor of a
# crashed node keeps the majority (2 votes of 3) and goes on serving. The
# nodes wait for causal reads (wsrep_sync_wait=3: a read, update or delete
# first sees every change the cluster has acknowledged). A fresh cluster's
# first node bootstraps it and gets the database "kestrum_test" with the
# schema of dbproviders/schema/mysql.sql, the test user and an administrator;
# the second joins and receives them by state transfer.
#
# No entry point removes data: only --fresh makes a cluster, and only where
# no data folder is.
#
#   scripts/start-galera.sh --fresh        make a new cluster (refused while a
#                                          data folder exists), start it and
#                                          print the settings as export lines
#   scripts/start-galera.sh                start whatever is down from its own
#                                          data and print the settings: a node
#                                          that is down joins the running one;
#                                          when both are down, the cluster
#                                          starts again from the node that
#                                          committed last (refused when that
#                                          is unknown); the arbitrator when it
#                                          is down
#   scripts/start-galera.sh --bootstrap-node N
#                                          the same, but when both nodes are
#                                          down node N starts the cluster
#                                          (refused when the other committed
#                                          more)
#   scripts/start-galera.sh --positions    print each node's last committed
#                                          position (uuid:seqno), recovered
#                                          from its data when it crashed
#   scripts/start-galera.sh --stop         stop both nodes and the arbitrator
#   scripts/start-galera.sh --stop-node N  stop node N (1 or 2), and the
#                                          arbitrator with the last node
#   scripts/start-galera.sh --kill-node N  kill node N with SIGKILL (a crash)
#   scripts/start-galera.sh --start-node N start node N again (and the
#                                          arbitrator when it is down); it
#                                          joins the other node, which must be
#                                          running, and takes what it missed
#
# Every start waits until its nodes report Synced, at most KS_GALERA_WAIT
# seconds (default 900), then until the cluster has its three members, and
# holds the folder's lock only while it sets up and launches, so that starts
# from several shells go on side by side. What runs counts only as a member
# of this cluster: a start stops and starts again a node that runs but has
# left the cluster for good (voted inconsistent, connected to no group, or
# without the quorum beside the other node), or is refused at once when the
# other node is not there to join, and starts again an arbitrator that runs
# outside the cluster. A process counts as this cluster's only by its command
# line (a node's socket, the arbitrator's log), never by a pid file's number
# alone.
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
# ports, and the arbitrator's group port), KS_GALERA_WAIT, KS_TEST_DB_PASSWORD,
# KS_SERVER_OWNER_PID (the nodes and the arbitrator end when that process has
# gone).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
base="${KS_GALERA_DIR:-${TMPDIR:-/tmp}/kestrum-galera-$(id -u)}"
p0="${KS_GALERA_PORT:-23500}"
wait_limit="${KS_GALERA_WAIT:-900}"
# shellcheck source=scripts/lib/mariadb-common.sh
. "$src/scripts/lib/mariadb-common.sh"

usage="usage: $0 [--fresh | --bootstrap-node N | --positions | --stop | --stop-node N | --kill-node N | --start-node N]"
mode=start node=
case "${1:-}" in
  "") ;;
  --fresh) mode=fresh ;;
  --bootstrap-node) mode=start node="${2:?--bootstrap-node needs 1 or 2}" ;;
  --positions) mode=positions ;;
  --stop) mode=stop ;;
  --stop-node) mode=stop-node node="${2:?--stop-node needs 1 or 2}" ;;
  --kill-node) mode=kill-node node="${2:?--kill-node needs 1 or 2}" ;;
  --start-node) mode=start-node node="${2:?--start-node needs 1 or 2}" ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
case "$node" in ""|1|2) ;; *) echo "start-galera: node must be 1 or 2" >&2; exit 2 ;; esac
case "$wait_limit" in ""|*[!0-9]*) echo "start-galera: KS_GALERA_WAIT must be seconds" >&2; exit 2 ;; esac

# A new folder is private from the start. An existing one keeps its mode
# until this script holds the lock: another start may be running, whose nodes
# (as the mysql user) must still reach their folders.
if [ ! -d "$base" ]; then
  mkdir -p "$(dirname "$base")"
  mkdir -m 700 "$base" 2>/dev/null || [ -d "$base" ]
fi
base="$(cd "$base" && pwd)"
umask 022
exec 9>"$base/lock"
lock() { flock 9; }
unlock() { flock -u 9; }
lock

provider=""
for f in /usr/lib/galera/libgalera_smm.so /usr/lib/galera-4/libgalera_smm.so /usr/lib64/galera-4/libgalera_smm.so; do
  [ -f "$f" ] && { provider="$f"; break; }
done

# A refusal: nothing was started or changed.
refuse() {
  echo "start-galera: $*" >&2
  exit 1
}
# A failure: the logs' last lines tell why.
die() {
  echo "start-galera: $*" >&2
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
# The process this script launched for node n, recorded at once (the server's
# own pid file comes later, and belongs to its user).
launched() { echo "$base/node$1/launched.pid"; }
# Node n's server is the process that runs with node n's socket: the
# recorded number is checked against it (own_process), since after the node
# ended it may name another process, even another cluster's server.
node_mark() { echo "--socket=$base/node$1/mysqld.sock"; }
node_pid() { own_pid "$(launched "$1")" "$(node_mark "$1")"; }
running() { [ -n "$(node_pid "$1")" ]; }
alive() { socket_alive "$(sock "$1")"; }
adm() { local n="$1"; shift; mariadb --defaults-file="$base/admin.cnf" --socket="$(sock "$n")" "$@"; }
status_of() {  # node, status variable
  adm "$1" --connect-timeout=2 -N -e "SHOW STATUS LIKE '$2'" 2>/dev/null | cut -f2
}
wsrep_state() { status_of "$1" wsrep_local_state_comment; }
cluster_size() { status_of "$1" wsrep_cluster_size; }
# Primary, non-Primary or Disconnected: whether node n is in the component
# that has the quorum, in one without it, or in none.
cluster_status() { status_of "$1" wsrep_cluster_status; }
other() { echo $((3 - $1)); }

# True when node n runs but has left the cluster in a way that no wait
# mends: it was voted inconsistent (its data differ from the cluster's), it
# is connected to no group, or it is in a component without the quorum while
# the other node is in the one with it. A node whose state cannot be read is
# not taken for one.
left_now() {
  local view
  view="$(adm "$1" --connect-timeout=2 -N -e "SHOW STATUS WHERE Variable_name IN
    ('wsrep_local_state_comment', 'wsrep_cluster_status')" 2>/dev/null | cut -f2 | tr '\n' ' ')"
  case " $view" in
    *" Inconsistent "* | *" Disconnected "*) return 0 ;;
    *" non-Primary "*) [ "$(cluster_status "$(other "$1")")" = Primary ] ;;
    *) return 1 ;;
  esac
}
# The same, seen twice a second apart, so that a view change under way is not
# taken for it.
left_cluster() { running "$1" && left_now "$1" && sleep 1 && left_now "$1"; }

stop_node() {
  local n="$1" pid
  pid="$(node_pid "$n")"
  if alive "$n" && [ -f "$base/admin.cnf" ]; then
    mariadb-admin --defaults-file="$base/admin.cnf" --socket="$(sock "$n")" shutdown >/dev/null 2>&1 || true
  fi
  end_process "$pid" "$(node_mark "$n")" 120 0.25
}

kill_node() {
  local pid
  pid="$(node_pid "$1")"
  [ -n "$pid" ] || return 0
  kill -9 "$pid" 2>/dev/null || true
  end_process "$pid" "$(node_mark "$1")" 40 0.25
}

# The arbitrator: a member of the group that votes but keeps no data.
# This cluster's arbitrator is the process that writes its log in this
# folder; the number in its pid file is checked against that.
arb_pidfile="$base/garbd.pid"
arb_mark="$base/garbd.log"
arb_pid() { own_pid "$arb_pidfile" "$arb_mark"; }
start_arbitrator() {
  [ -z "$(arb_pid)" ] || return 0
  command -v garbd >/dev/null || die "garbd not found (package galera-arbitrator-4; scripts/install-deps.sh installs it)"
  (cd "$base" && exec setsid garbd --address "$cluster_address" --group kestrum_test --name arbitrator \
    --options "gmcast.listen_addr=tcp://127.0.0.1:$(arb_port);$evs" --log "$arb_mark" \
    </dev/null >/dev/null 2>&1 9>&-) &
  local pid=$!
  echo "$pid" >"$arb_pidfile"
  await_exec "$pid" garbd
  watch_owner "$pid" "$arb_mark"
}
stop_arbitrator() {
  local pid
  pid="$(arb_pid)"
  if [ -n "$pid" ]; then
    # (CONT: a stopped process acts on its TERM only once it runs again.)
    kill -TERM "$pid" 2>/dev/null || true
    kill -CONT "$pid" 2>/dev/null || true
    end_process "$pid" "$arb_mark" 40 0.25
  fi
  rm -f "$arb_pidfile"
}

# As root the nodes run as the "mysql" user: the joiner's rsync daemon drops
# root for "nobody" otherwise, and could not write the data folder. The folder
# then lets that user through to the nodes' folders (which it owns), never
# further; its mode changes only under the lock.
run_user=() owner=""
if [ "$(id -u)" = 0 ]; then
  owner="$(id -un mysql 2>/dev/null || echo nobody)"
  run_user=(--user="$owner")
  chmod 711 "$base"
else
  chmod 700 "$base"
fi
own() { [ -z "$owner" ] || chown -R "$owner" "$@"; }

# Up when it answers and has synced with the cluster (before the cluster has
# its administrator, answering is enough).
node_ready() {
  alive "$1" && { [ ! -f "$base/admin.cnf" ] || [ "$(wsrep_state "$1")" = Synced ]; }
}

# Waits without the lock until node n is ready, for as long as its process
# runs and at most KS_GALERA_WAIT seconds: a node that joins may take a state
# transfer, which no fixed time bounds.
# A node found inconsistent meanwhile will not get there: the wait ends at
# once, naming the start that brings it back.
wait_ready() {
  local n="$1" deadline=$((SECONDS + wait_limit))
  until node_ready "$n"; do
    running "$n" || die "node $n ended at start${2:-}"
    [ "$(wsrep_state "$n")" != Inconsistent ] ||
      die "node $n was voted inconsistent with the cluster; $0 --start-node $n stops it and lets it join again with a full state transfer"
    [ "$SECONDS" -lt "$deadline" ] ||
      die "node $n was not Synced within $wait_limit s (state: $(wsrep_state "$n" || true))"
    sleep 0.25
  done
}

# A running node that has left the cluster (left_cluster) stops and starts
# again, joining the other node and taking what it lacks from it (all of its
# data by a full state transfer when it was voted inconsistent), as
# --stop-node N and --start-node N would do. When the other node is not
# Synced in the primary component either, it has nothing to join: refused,
# naming the commands that start the cluster again. Under the lock.
rejoin_left_nodes() {
  local n o how
  for n in 1 2; do
    left_cluster "$n" || continue
    o="$(other "$n")"
    how="state $(wsrep_state "$n"), $(cluster_status "$n")"
    if [ "$(cluster_status "$o")" = Primary ] && [ "$(wsrep_state "$o")" = Synced ]; then
      echo "start-galera: node $n runs but has left the cluster ($how): it stops and joins node $o again" >&2
      stop_node "$n"
      launch_node "$n"
    else
      refuse "node $n runs but has left the cluster ($how), and node $o is not Synced in the primary component for it to join: stop both nodes with $0 --stop, then start the cluster again with $0"
    fi
  done
}

# The last position (uuid:seqno) node n committed, as its state file gives it
# after a clean stop; after a crash the state file says seqno -1, and InnoDB's
# own record is recovered (mariadbd --wsrep-recover, once per run of this
# script). Kept in positions[n]: "none" for a node without data, "" when
# unknown. Only for a node that is not running.
declare -A positions=()
find_position() {  # node [its recovered position, when already recovered]
  local n="$1" dir="$base/node$1" found=""
  [ -z "${positions[$n]+set}" ] || return 0
  if [ ! -d "$dir/data/mysql" ]; then
    found=none
  else
    found="$(state_position "$n")"
    [ -n "$found" ] || found="${2-$(recover_position "$n")}"
    case "$found" in *:-1|00000000-0000-0000-0000-000000000000:*) found="" ;; esac
  fi
  positions[$n]="$found"
}
# Both nodes' positions (of those not running): the recoveries, each of which
# starts the node's InnoDB, run side by side.
find_positions() {
  local n pid=()
  for n in 1 2; do
    if [ -z "${positions[$n]+set}" ] && ! running "$n" && [ -d "$base/node$n/data/mysql" ] &&
      [ -z "$(state_position "$n")" ]; then
      recover_position "$n" >"$base/node$n/recovered.pos" &
      pid[n]=$!
    fi
  done
  for n in 1 2; do
    running "$n" && continue
    if [ -n "${pid[n]:-}" ]; then
      wait "${pid[n]}" || true
      find_position "$n" "$(cat "$base/node$n/recovered.pos" 2>/dev/null || true)"
      rm -f "$base/node$n/recovered.pos"
    else
      find_position "$n"
    fi
  done
}
# The position in node n's state file, after a clean stop; "" when it has
# none (after a crash the file says seqno -1).
state_position() {
  local uuid seqno state="$base/node$1/data/grastate.dat"
  uuid="$(sed -n 's/^uuid:[[:space:]]*//p' "$state" 2>/dev/null || true)"
  seqno="$(sed -n 's/^seqno:[[:space:]]*//p' "$state" 2>/dev/null || true)"
  if [ -n "$uuid" ] && [ -n "$seqno" ] && [ "$seqno" != -1 ]; then echo "$uuid:$seqno"; fi
  return 0
}
recover_position() {
  local dir="$base/node$1"
  mkdir -p "$dir/tmp"
  own "$dir"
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
seqno_of() { echo "${1##*:}"; }
uuid_of() { echo "${1%:*}"; }

# Launches node n (under the lock); extra arguments follow
# (--wsrep-new-cluster for the node that starts the cluster).
launch_node() {
  local n="$1"; shift
  local dir="$base/node$n"
  # A temporary folder of its own: a server starting up removes the
  # temporary tables it finds in its folder, also other servers' ones.
  mkdir -p "$dir/tmp" "$dir/data"
  own "$dir"
  rm -f "$(sock "$n")" "$(sock "$n").lock" "$(pidfile "$n")"
  # A node that crashed rejoins from the position InnoDB recovered, by
  # incremental state transfer, which the other node serves while it goes on
  # writing, instead of by a full one, during which rsync locks the other
  # node's tables.
  if grep -q '^seqno:[[:space:]]*-1' "$dir/data/grastate.dat" 2>/dev/null; then
    find_position "$n"
    [ -z "${positions[$n]}" ] || set -- "$@" --wsrep-start-position="${positions[$n]}"
  fi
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
  # Known as running from now on (the lock is held until the process runs
  # the server), before the server writes its own pid file, so that a start
  # from another shell does not launch it twice.
  echo "$pid" >"$(launched "$n")"
  await_exec "$pid" mariadbd
  watch_owner "$pid" "$(node_mark "$n")"
}

# True when node n may start the cluster: it has a known position, and the
# other node has no data or a known position of the same cluster no further on.
may_bootstrap() {
  local p="${positions[$1]}" q="${positions[$(other "$1")]}"
  [ -n "$p" ] && [ "$p" != none ] || return 1
  [ "$q" != none ] || return 0
  [ -n "$q" ] && [ "$(uuid_of "$p")" = "$(uuid_of "$q")" ] && [ "$(seqno_of "$p")" -ge "$(seqno_of "$q")" ]
}
choose_bootstrap() {  # the node asked for, or ""; sets first
  local want="$1"
  find_positions
  local p1="${positions[1]:-unknown}" p2="${positions[2]:-unknown}"
  echo "start-galera: last committed positions: node 1 $p1, node 2 $p2" >&2
  if [ -n "$want" ]; then
    may_bootstrap "$want" ||
      refuse "node $want may not start the cluster: node $(other "$want") is not known to have committed less (positions: node 1 $p1, node 2 $p2). Start it from node $(other "$want"), or, when that node's data are lost, move its data folder away so that it takes a full state transfer."
    first="$want"
  elif may_bootstrap 1; then
    first=1
  elif may_bootstrap 2; then
    first=2
  else
    refuse "which node committed last is not known (positions: node 1 $p1, node 2 $p2); start the cluster from a node of your choice with --bootstrap-node N, which is refused when the other node committed more."
  fi
}
# Both nodes down (a planned stop of both, both crashed, or the host
# crashed): the node that committed last starts the cluster again from its
# data, the other joins it and takes what it lacks. Refused when that node is
# not known for sure: nothing is started from a node that may lack a commit.
restart_cluster() {
  local first second
  choose_bootstrap "$1"
  second="$(other "$first")"
  echo "start-galera: node $first starts the cluster again, node $second joins it" >&2
  # An arbitrator that outlived both nodes is a cluster of its own, which the
  # new one would not take in: it starts again with the new one.
  if [ -n "$(arb_pid)" ]; then
    echo "start-galera: the arbitrator ran on without the nodes: it starts again" >&2
    stop_arbitrator
  fi
  # Only the node that starts the cluster may: Galera marks the one that left
  # last, and after a crash of both neither.
  local state="$base/node$first/data/grastate.dat"
  [ ! -f "$state" ] || sed -i 's/^safe_to_bootstrap:.*/safe_to_bootstrap: 1/' "$state"
  rm -f "$base/node$first/data/gvwstate.dat"
  launch_node "$first" --wsrep-new-cluster
  unlock
  wait_ready "$first"
  lock
  running "$second" || launch_node "$second"
  start_arbitrator
  unlock
  wait_ready "$second"
}

# Starts what is down, from the data in place.
start_existing() {
  [ -d "$base/node1/data" ] || [ -d "$base/node2/data" ] ||
    refuse "no cluster in $base: make one with --fresh"
  [ -f "$base/admin.cnf" ] ||
    refuse "the cluster in $base was never completed (no admin.cnf); stop it (--stop), remove $base and make one with --fresh"
  if running 1 || running 2; then
    local n
    rejoin_left_nodes
    for n in 1 2; do running "$n" || launch_node "$n"; done
    start_arbitrator
    unlock
    wait_ready 1
    wait_ready 2
  else
    restart_cluster "$node"
  fi
}

make_fresh() {
  if running 1 || running 2 || [ -e "$base/node1" ] || [ -e "$base/node2" ]; then
    refuse "$base holds a cluster already (node data folders): --fresh makes one only where none is; start this one without --fresh"
  fi
  # A server on one of the ports (another user's cluster, or one in another
  # folder) would end the new node at its start and leave a folder that no
  # start completes: refused before anything is made.
  local p
  for p in $(seq "$p0" $((p0 + 8))); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      refuse "port $p (one of the nine from $p0) is already in use, perhaps by another cluster on this machine: choose other ports with KS_GALERA_PORT"
    fi
  done
  rm -f "$base/admin.cnf"
  mkdir -p "$base/node1/tmp" "$base/node2"
  own "$base/node1" "$base/node2"
  mariadb-install-db --no-defaults --datadir="$base/node1/data" --tmpdir="$base/node1/tmp" "${run_user[@]}" \
    --auth-root-authentication-method=normal --skip-test-db >"$base/node1/install.log" 2>&1 ||
    { cat "$base/node1/install.log" >&2; die "mariadb-install-db failed"; }
  launch_node 1 --wsrep-new-cluster
  wait_ready 1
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
  (umask 077 && printf '[client]\nuser=%s\npassword=%s\n' "$admin" "$adminpw" >"$base/admin.cnf")
  adm 1 "$db" <"$schema" || die "loading $schema failed"
  # The second node starts empty and takes everything by state transfer.
  launch_node 2
  start_arbitrator
  unlock
  wait_ready 2
}

# Seconds since process pid started (the 22nd field of its stat, in clock
# ticks since boot); nothing when it has ended.
process_age() {
  local stat up f
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
  read -ra f <<<"${stat##*) }"
  up="$(cut -d' ' -f1 /proc/uptime)"
  echo $((${up%.*} - f[19] / $(getconf CLK_TCK)))
}
# Waits (without the lock) until the cluster has its three members: both
# nodes Synced in a component of three. An arbitrator that runs but is not
# the third once both nodes are Synced together (one that outlived the
# nodes, or one in a component of its own) counts as down: it starts again,
# unless it started too recently to have joined yet.
await_members() {
  local deadline=$((SECONDS + 60)) pid age
  until [ "$(cluster_size 1)" = 3 ] && [ "$(wsrep_state 1)" = Synced ] && [ "$(wsrep_state 2)" = Synced ]; do
    [ "$SECONDS" -lt "$deadline" ] ||
      die "the cluster did not reach its three members, two nodes and the arbitrator (cluster sizes: node 1 $(cluster_size 1), node 2 $(cluster_size 2))"
    if [ "$(cluster_size 1)" = 2 ] && [ "$(cluster_size 2)" = 2 ] &&
      [ "$(wsrep_state 1)" = Synced ] && [ "$(wsrep_state 2)" = Synced ]; then
      lock
      pid="$(arb_pid)"
      if [ -z "$pid" ]; then
        start_arbitrator
      else
        age="$(process_age "$pid")"
        if [ "${age:-0}" -ge 15 ]; then
          echo "start-galera: the arbitrator runs outside the cluster: it starts again" >&2
          stop_arbitrator
          start_arbitrator
        fi
      fi
      unlock
    fi
    sleep 0.25
  done
}

case "$mode" in
  stop)
    stop_node 2
    stop_node 1
    stop_arbitrator
    exit 0 ;;
  stop-node)
    stop_node "$node"
    # With the last node the arbitrator goes too: alone it would go on as a
    # cluster of its own, which the nodes' next start does not join.
    running "$(other "$node")" || stop_arbitrator
    exit 0 ;;
  kill-node)
    kill_node "$node"
    exit 0 ;;
  positions)
    find_positions
    for n in 1 2; do
      if running "$n"; then
        echo "node $n: running"
      else
        echo "node $n: ${positions[$n]:-unknown}"
      fi
    done
    exit 0 ;;
  start-node)
    running "$node" || running "$(other "$node")" ||
      refuse "node $(other "$node") is not running, so node $node has no cluster to join; to start the cluster again from both nodes' data, run $0 without options"
    rejoin_left_nodes
    running "$node" || launch_node "$node"
    start_arbitrator
    unlock
    wait_ready "$node" " (when the other node is not in the cluster either, run $0 without options)"
    if running "$(other "$node")"; then
      wait_ready "$(other "$node")"
      await_members
    else
      echo "start-galera: node $(other "$node") is not running: start it with $0 --start-node $(other "$node")" >&2
    fi
    exit 0 ;;
esac

for tool in mariadbd mariadb-install-db mariadb mariadb-admin rsync wsrep_sst_rsync; do
  command -v "$tool" >/dev/null || die "$tool not found (scripts/install-deps.sh installs it)"
done
[ -n "$provider" ] || die "libgalera_smm.so not found (package galera-4)"

# --- the cluster -----------------------------------------------------------
if [ "$mode" = fresh ]; then make_fresh; else start_existing; fi
await_members
lock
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
