#!/usr/bin/env bash
# Starts a private MariaDB server for the database tests: its own data folder,
# a socket and a loopback port, a database "kestrum_test" and a user for it.
# Prints the settings as shell assignments. Does nothing when one is running.
set -euo pipefail
base="${KS_MARIADB_DIR:-/tmp/kestrum-mariadb}"
port="${KS_MARIADB_PORT:-33306}"
sock="$base/mysqld.sock"
mkdir -p "$base"
if [ -S "$sock" ] && mariadb-admin --socket="$sock" -uroot ping >/dev/null 2>&1; then
  echo "KS_MARIADB_SOCKET=$sock KS_MARIADB_PORT=$port"; exit 0
fi
if [ ! -d "$base/data/mysql" ]; then
  mariadb-install-db --no-defaults --datadir="$base/data" --auth-root-authentication-method=normal \
    --user="$(id -un)" >"$base/install.log" 2>&1
fi
mariadbd --no-defaults --datadir="$base/data" --socket="$sock" --port="$port" \
  --bind-address=127.0.0.1 --user="$(id -un)" --pid-file="$base/mysqld.pid" \
  --log-error="$base/error.log" --skip-grant-tables=0 >/dev/null 2>&1 &
for _ in $(seq 1 60); do
  mariadb-admin --socket="$sock" -uroot ping >/dev/null 2>&1 && break
  sleep 0.5
done
mariadb --socket="$sock" -uroot -e "CREATE DATABASE IF NOT EXISTS kestrum_test;
  CREATE USER IF NOT EXISTS 'kestrum'@'localhost' IDENTIFIED BY 'kestrum-test';
  CREATE USER IF NOT EXISTS 'kestrum'@'127.0.0.1' IDENTIFIED BY 'kestrum-test';
  GRANT ALL ON kestrum_test.* TO 'kestrum'@'localhost';
  GRANT ALL ON kestrum_test.* TO 'kestrum'@'127.0.0.1';"
echo "KS_MARIADB_SOCKET=$sock KS_MARIADB_PORT=$port"
