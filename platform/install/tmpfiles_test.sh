#!/usr/bin/env bash
# The tmpfiles entry that `cmake --install` writes: the account named at
# install time, its numeric id as the folder's name, under DESTDIR.
set -euo pipefail
build="$1"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
account=nobody
uid="$(id -u "$account")"
gid="$(id -g "$account")"
DESTDIR="$root" KS_SERVICE_ACCOUNT="$account" \
  cmake --install "$build" --component tmpfiles >"$root/out" 2>&1 || { cat "$root/out"; exit 1; }
entry="$(find "$root" -name kestrum.conf)"
[ -n "$entry" ] || { echo "no entry installed"; cat "$root/out"; exit 1; }
grep -qx "d /run/kestrum 0755 root root -" "$entry" || { echo "no parent line"; cat "$entry"; exit 1; }
grep -qx "d /run/kestrum/$uid 0700 $uid $gid -" "$entry" ||
  { echo "no account line"; cat "$entry"; exit 1; }
# An account that does not exist names no folder, and says so.
rm -rf "${root:?}"/*
DESTDIR="$root" KS_SERVICE_ACCOUNT=no-such-account-ks \
  cmake --install "$build" --component tmpfiles >"$root/out" 2>&1
grep -q "No account 'no-such-account-ks'" "$root/out" || { cat "$root/out"; exit 1; }
if grep -q "^d /run/kestrum/[0-9]" "$(find "$root" -name kestrum.conf)"; then
  echo "a folder for an unknown account"; exit 1
fi
# A name that is not an account name is refused.
if DESTDIR="$root" KS_SERVICE_ACCOUNT='a b' cmake --install "$build" --component tmpfiles \
  >/dev/null 2>&1; then
  echo "a bad account name was taken"; exit 1
fi
if command -v systemd-tmpfiles >/dev/null; then
  DESTDIR="$root" KS_SERVICE_ACCOUNT="$account" \
    cmake --install "$build" --component tmpfiles >/dev/null 2>&1
  mkdir -p "$root/run"
  systemd-tmpfiles --create --root="$root" "$(find "$root" -name kestrum.conf)"
  [ "$(stat -c '%a %u' "$root/run/kestrum/$uid")" = "700 $uid" ] || { ls -ln "$root/run/kestrum"; exit 1; }
fi
echo ok
