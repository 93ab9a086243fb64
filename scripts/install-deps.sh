#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and the
# benchmarks need. Safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsqlite3-dev sqlite3 uuid-dev libpugixml-dev libexpat1-dev
  unixodbc unixodbc-dev odbc-mariadb mariadb-server mariadb-client tdsodbc
  galera-4 galera-arbitrator-4 rsync iproute2 procps
  libpam0g-dev libpam-modules db-util libacl1-dev acl libssl-dev
  clamav libclamav-dev ripmime
  python3 libxml2-utils tzdata ncompress bogofilter
  clang libclang-rt-14-dev clang-format lld
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
