#!/usr/bin/env bash
# The demo: a server on its embedded default (tab-delimited tables) with a
# private registry, event log and folders in a temporary folder. Postoffices,
# mailboxes, a group and its members are added, listed, changed and removed
# through poprov (which forwards to potdprov and keeps the folders), then the
# same kind of calls go to a second server through ksadmind on loopback.
# KS_BUILD names another build folder (default: build/); KS_DEMO_CLEANUP=1
# removes the demo folder at the end (it is kept otherwise).
#
#   scripts/demo.sh --database   the same demo with both servers' postoffices,
#                                mailboxes and groups in MariaDB (podbprov), each
#                                server on a database of its own on the private
#                                server of scripts/start-mariadb.sh, which keeps
#                                running after the demo (other runs and the
#                                tests share it): the demo ends by saying so and
#                                how to stop it
set -euo pipefail
cd "$(dirname "$0")/.."
database=0
case "${1:-}" in
  "") ;;
  --database) database=1 ;;
  *) echo "usage: $0 [--database]" >&2; exit 2 ;;
esac
build="${KS_BUILD:-$PWD/build}"
bin="$build/bin"
demo="$(mktemp -d /tmp/kestrum-demo-XXXXXX)"
export KESTRUM_REGISTRY="$demo/hklm.db" KESTRUM_USER_REGISTRY="$demo/hkcu.db"
export KESTRUM_EVENT_LOG="$demo/events.log" KESTRUM_EVENT_SYSLOG=0
export KESTRUM_OBJECT_NAMESPACE="demo$$"
daemon=""
databases=()
cleanup() {
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null || true
  for d in "${databases[@]}"; do sql "" "DROP DATABASE IF EXISTS $d" || true; done
  if [ "$database" = 1 ] && [ -n "${KS_MARIADB_DIR:-}" ]; then
    echo "== the MariaDB server on port $KS_MARIADB_PORT ($KS_MARIADB_DIR) keeps running;" \
      "stop it with: KS_MARIADB_DIR=$KS_MARIADB_DIR scripts/start-mariadb.sh --stop"
  fi
  if [ "${KS_DEMO_CLEANUP:-0}" = 1 ]; then rm -rf "$demo"; else echo "== demo folder kept: $demo"; fi
}
trap cleanup EXIT
root='HKLM\SOFTWARE\Wow6432Node\Kestrum\Kestrum'
echo "== registry in $demo"
"$bin/ksreg" add "$root" /v "Application Directory" /t REG_SZ /d "$build/lib" /f
"$bin/ksreg" add "$root" /v "Configuration Directory" /t REG_SZ /d "$demo/config" /f
"$bin/ksreg" add "$root\\Providers" /v "Write Wait Timeout" /t REG_DWORD /d 30 /f
"$bin/ksreg" add "$root\\CONNECTORS\\SF" /v "Mail Root Directory" /t REG_SZ /d "$demo/mail" /f
"$bin/ksreg" add "$root\\Connectors\\SF\\Providers\\Configuration" /v "Current Provider" /t REG_SZ /d "TabDelimited" /f
"$bin/ksreg" add "$root\\Connectors\\SF\\Providers\\Configuration\\TabDelimited" /v "Provider DLL" /t REG_SZ /d "potdprov.dll" /f
"$bin/ksreg" query "$root" /s
echo "== the same key as a 32-bit process names it"
"$bin/ksreg" query 'HKLM\SOFTWARE\Kestrum\Kestrum' /reg:32 >/dev/null && echo "(found through the 32-bit view)"

# Database mode: a database per server on the private MariaDB server, reached
# through a data source name of this demo's own odbc.ini; the server's
# configuration names it, with the database user, under the provider "MySQL".
sql() {  # database, statement: run as the server's administrator
  mariadb --defaults-file="$KS_MARIADB_DIR/admin.cnf" ${1:+"$1"} -e "$2"
}
use_database() {  # the HKLM of the current environment: provider MySQL on DSN $1
  local key="$root\\Connectors\\SF\\Providers\\Configuration"
  "$bin/ksreg" add "$key" /v "Current Provider" /t REG_SZ /d "MySQL" /f >/dev/null
  "$bin/ksreg" add "$key\\MySQL" /v "Provider DLL" /t REG_SZ /d "podbprov.dll" /f >/dev/null
  "$bin/ksreg" add "$key\\MySQL" /v "DSN" /t REG_SZ /d "$1" /f >/dev/null
  "$bin/ksreg" add "$key\\MySQL" /v "Trusted Connection" /t REG_DWORD /d 0 /f >/dev/null
  "$bin/ksreg" add "$key\\MySQL" /v "UserName" /t REG_SZ /d "$KS_TEST_DB_USER" /f >/dev/null
  "$bin/ksreg" add "$key\\MySQL" /v "Password" /t REG_SZ /d "$KS_TEST_DB_PASSWORD" /f >/dev/null
}
if [ "$database" = 1 ]; then
  eval "$(scripts/start-mariadb.sh)"
  odbcini="$demo/odbc.ini"
  : >"$odbcini"
  for name in demo peer; do
    db="kt_demo$$_$name"
    databases+=("$db")
    sql "" "CREATE DATABASE $db CHARACTER SET latin1 COLLATE latin1_general_ci"
    mariadb --defaults-file="$KS_MARIADB_DIR/admin.cnf" "$db" <dbproviders/schema/mysql.sql
    printf '[kestrum_%s]\nDriver=%s\nServer=127.0.0.1\nPort=%s\nDatabase=%s\nCHARSET=latin1\nCONN_TIMEOUT=5\n\n' \
      "$name" "$KS_TEST_ODBC_DRIVER" "$KS_MARIADB_PORT" "$db" >>"$odbcini"
  done
  export ODBCINI="$odbcini"
  use_database kestrum_demo
  echo "== postoffices, mailboxes and groups of this server: MariaDB database ${databases[0]} (DSN kestrum_demo)"
fi

# The folders a server starts with: the mail root and the postoffice template.
mkdir -p "$demo/mail" "$demo/config/POSTOFFICES"
printf 'From: postmaster@example.com\r\nSubject: Welcome\r\nDate: Thu, 1 Jan 2015 00:00:00 +0000\r\n\r\nWelcome to your new mailbox.\r\n' \
  >"$demo/config/POSTOFFICES/DEFAULT.KSD"

show_server() {  # folder tree and tables of one server
  echo "-- folders under $1"
  (cd "$1" && find mail config -print | sort | sed 's/^/   /')
  if [ "$database" = 1 ]; then
    local db="${databases[0]}"
    [ "$1" = "$demo" ] || db="${databases[1]}"
    for table in POSTOFFICE MAILBOX PO_GROUP GROUP_MEMBER; do
      echo "-- table $table of $db"
      sql "$db" "SELECT * FROM $table ORDER BY ID" | tr '\t' '|' | sed 's/^/   /'
    done
    return
  fi
  for table in $(cd "$1/config" && find . -name '*.TAB' | sort); do
    echo "-- $table"
    tr '\t' '|' <"$1/config/$table" | tr -d '\r' | sed 's/^/   /'
    echo
  done
}

echo
echo "== postoffices, mailboxes, a group and its members through poprov (local)"
"$bin/kshost" - <<'EOF'
load poprov
call poprov PostofficeAdd PostofficeRecord{Name=Sales;Status=1;Account=SALES}
expect 1
call poprov PostofficeAdd PostofficeRecord{Name=Support;Status=1;Account=SUPPORT}
expect 1
call poprov PostofficeFindFirst PostofficeRecord{}
call poprov PostofficeFindNext PostofficeRecord{}
call poprov MailboxAdd MailboxRecord{Postoffice=SALES;Mailbox=joe;RedirectAddress=joe@example.com;Status=1;SizeLimit=-1}
expect 1
call poprov MailboxAdd MailboxRecord{Postoffice=SALES;Mailbox=ann;Status=1;SizeLimit=5000}
expect 1
# Size -4: no size; any other mode asks the message store (bytes in the folder).
call poprov MailboxFindFirst MailboxRecord{Postoffice=SALES;Size=-4}
call poprov MailboxFindNext MailboxRecord{Postoffice=SALES;Size=-4}
call poprov MailboxGet MailboxRecord{Postoffice=SALES;Mailbox=joe;Size=0}
call poprov GroupAdd GroupRecord{RecipientAddress=team@example.com;Postoffice=SALES;GroupName=team;GroupFile=team;GroupStatus=1}
expect 1
call poprov GroupMemberAdd GroupMemberRecord{Address=joe@example.com;Postoffice=SALES;Mailbox=team}
call poprov GroupMemberAdd GroupMemberRecord{Address=ann@example.com;Postoffice=SALES;Mailbox=team}
call poprov GroupMemberFindFirst GroupMemberRecord{Postoffice=SALES;Mailbox=team}
call poprov GroupMemberFindNext GroupMemberRecord{Postoffice=SALES;Mailbox=team}
call poprov PostofficeEdit PostofficeRecord{Name=Support;Account=SUPPORT} PostofficeRecord{Name="Customer Support";Status=2;Account=SUPPORT}
expect 1
call poprov PostofficeGet PostofficeRecord{Account=SUPPORT}
EOF
show_server "$demo"
echo "-- the welcome message in joe's Inbox (a fresh Date line)"
sed 's/^/   /' "$demo/mail/SALES/MAILROOT/joe/Inbox/DEFAULT.KSD" | tr -d '\r'

echo
echo "== a member, a mailbox and a postoffice removed (their folders go with them)"
"$bin/kshost" - <<'EOF'
load poprov
call poprov GroupMemberRemove GroupMemberRecord{Address=ann@example.com;Postoffice=SALES;Mailbox=team}
expect 1
call poprov MailboxRemove MailboxRecord{Postoffice=SALES;Mailbox=ann}
expect 1
call poprov PostofficeRemove PostofficeRecord{Name="Customer Support";Account=SUPPORT}
expect 1
EOF
show_server "$demo"

echo
echo "== a second server: its own registry and folders, served by ksadmind on loopback"
peer="$demo/peer"
mkdir -p "$peer/mail" "$peer/config/POSTOFFICES"
cp "$demo/config/POSTOFFICES/DEFAULT.KSD" "$peer/config/POSTOFFICES/"
(
  export KESTRUM_REGISTRY="$peer/hklm.db" KESTRUM_USER_REGISTRY="$peer/hkcu.db"
  "$bin/ksreg" add "$root" /v "Application Directory" /t REG_SZ /d "$build/lib" /f >/dev/null
  "$bin/ksreg" add "$root" /v "Configuration Directory" /t REG_SZ /d "$peer/config" /f >/dev/null
  "$bin/ksreg" add "$root\\CONNECTORS\\SF" /v "Mail Root Directory" /t REG_SZ /d "$peer/mail" /f >/dev/null
  "$bin/ksreg" add "$root\\Connectors\\SF\\Providers\\Configuration" /v "Current Provider" /t REG_SZ /d "TabDelimited" /f >/dev/null
  "$bin/ksreg" add "$root\\Connectors\\SF\\Providers\\Configuration\\TabDelimited" /v "Provider DLL" /t REG_SZ /d "potdprov.dll" /f >/dev/null
  if [ "$database" = 1 ]; then use_database kestrum_peer; fi
)
# A fresh credential, kept in files of mode 600 only (never on a command line).
umask 077
secret="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
printf '%s\n' "$secret" >"$peer/credentials"
KESTRUM_REGISTRY="$peer/hklm.db" KESTRUM_USER_REGISTRY="$peer/hkcu.db" \
  KESTRUM_EVENT_LOG="$peer/events.log" KESTRUM_OBJECT_NAMESPACE="demopeer$$" \
  "$bin/ksadmind" --listen 127.0.0.1:0 --credentials-file "$peer/credentials" \
  --journal "$peer/journal.log" >"$peer/ksadmind.out" &
daemon=$!
for _ in $(seq 100); do grep -q listening "$peer/ksadmind.out" 2>/dev/null && break; sleep 0.05; done
port="$(sed -n 's/.*listening on .*:\([0-9]*\)$/\1/p' "$peer/ksadmind.out")"
echo "ksadmind listening on 127.0.0.1:$port"
cat >"$demo/hosts.reg" <<EOF
REGEDIT4

[HKEY_CURRENT_USER\\SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum\\Administration\\Hosts\\peer]
"Address"="localhost"
"Port"=dword:$(printf '%08x' "$port")
"Credentials"="$secret"
EOF
"$bin/ksreg" import "$demo/hosts.reg"
rm -f "$demo/hosts.reg"
umask 022

echo "-- the same calls, sent to host \"peer\""
"$bin/kshost" - <<'EOF'
load poprov
call poprov SetCurrentHost str:peer
call poprov PostofficeAdd PostofficeRecord{Name=Remote;Status=1;Account=REMOTE}
expect 1
call poprov PostofficeGet PostofficeRecord{Name=Remote}
expect 1
call poprov MailboxAdd MailboxRecord{Postoffice=REMOTE;Mailbox=kim;RedirectAddress=kim@example.com;Status=1;SizeLimit=-1}
expect 1
call poprov MailboxGet MailboxRecord{Postoffice=REMOTE;Mailbox=kim;Size=-4}
call poprov GroupAdd GroupRecord{RecipientAddress=ops@example.com;Postoffice=REMOTE;GroupName=ops;GroupFile=ops;GroupStatus=1}
call poprov GroupMemberAdd GroupMemberRecord{Address=kim@example.com;Postoffice=REMOTE;Mailbox=ops}
call poprov GroupMemberFindFirst GroupMemberRecord{Postoffice=REMOTE;Mailbox=ops}
call poprov PostofficeEdit PostofficeRecord{Name=Remote;Account=REMOTE} PostofficeRecord{Name="Remote Office";Status=1;Account=REMOTE}
expect 1
EOF
echo "-- this server still has only: $(cd "$demo/mail" && echo *)"
echo "-- the second server has the records and folders"
show_server "$peer"
echo "-- what ksadmind received"
sed 's/^/   /' "$peer/journal.log"
echo
echo "== event log ($KESTRUM_EVENT_LOG)"
cat "$KESTRUM_EVENT_LOG" 2>/dev/null || echo "(empty)"

echo
echo "== spam filter: a dictionary trained by spamtrain from the sample messages"
spamdir="$demo/spamfilter"
samples="$PWD/tests/bayes/samples"
mkdir -p "$spamdir/queue"
# spamtrain's exit status is 1 whatever happens; its console lists every token on release.
{ "$bin/spamtrain" -c "$spamdir/dictionary.txt" "$samples/spam" "$samples/ham" || true; } |
  grep -v '^Element: ' | sed 's/^/   /'
echo "-- $spamdir/dictionary.txt (first lines: token, spam count, ham count)"
head -5 "$spamdir/dictionary.txt" | tr -d '\r' | tr '\t' '|' | sed 's/^/   /'
cp "$samples"/verify/*.eml "$samples/spam/s01.eml" "$spamdir/queue/"
echo "-- messages scored and marked through bayesflt, as the MTA calls it; a training request is queued"
"$bin/kshost" - <<EOF | grep -v '^Element: ' | sed 's/^/   /'
load bayesflt
# The MTA initialises the filter with its dictionary, then sends one request per queued message.
call bayesflt KS_Initialize str:"<FILENAME>$spamdir/dictionary.txt</FILENAME>" null null null
expect 1
call bayesflt KS_Execute str:"<FILENAME>$spamdir/queue/v01.eml</FILENAME>" int:0 buf:1024 out:int
call bayesflt KS_Execute str:"<FILENAME>$spamdir/queue/v02.eml</FILENAME>" int:0 buf:1024 out:int
call bayesflt KS_Execute str:"<FILENAME>$spamdir/queue/missing.eml</FILENAME>" int:0 buf:1024 out:int
# A user's verdict is only queued (trained at the next flush): the result buffer stays as it was.
call bayesflt KS_Execute str:"<ACTION>TRAIN-SPAM</ACTION><FILENAME>$spamdir/queue/s01.eml</FILENAME>" int:0 buf:1024 out:int
call bayesflt KS_CleanUp null int:0 null null
expect 1
free bayesflt
EOF
for m in "$spamdir"/queue/v*.eml; do
  echo "-- headers of $(basename "$m") after the scan"
  sed -n '1,/^\r*$/p' "$m" | tr -d '\r' | sed 's/^/   /'
done

echo
echo "== antivirus filter: clamscan with a private one-line signature (a harmless marker of our own)"
avdir="$demo/antivirus"
filter="$root\\Agents\\MTA\\Filters\\CLAM"
mkdir -p "$avdir/queues/SMTP/Inbound/MESSAGES"
marker=KS-DEMO-VIRUS-MARKER
printf 'KsDemo.Marker:0:*:%s\n' "$(printf %s "$marker" | od -An -tx1 | tr -d ' \n')" >"$avdir/demo.ndb"
"$bin/ksreg" add "$root\\Connectors" /v "Connector Root Directory" /t REG_SZ /d "$avdir/queues" /f >/dev/null
"$bin/ksreg" add "$filter" /v "Antivirus Agent" /t REG_SZ /d clamscan /f >/dev/null
"$bin/ksreg" add "$filter" /v "Antivirus Parameters" /t REG_SZ /d "[AGENT] --no-summary -d $avdir/demo.ndb [FILENAME]" /f >/dev/null
"$bin/ksreg" add "$filter" /v "Exit Code Enabled" /t REG_DWORD /d 1 /f >/dev/null
"$bin/ksreg" add "$filter" /v "Exit Codes" /t REG_SZ /d 0 /f >/dev/null
"$bin/ksreg" add "$filter" /v "Message Handling" /t REG_DWORD /d 0 /f >/dev/null
"$bin/ksreg" add "$filter" /v "Antivirus Scratch Directory" /t REG_SZ /d "$avdir/scratch" /f >/dev/null
"$bin/ksreg" query "$filter"
# Two queued messages, alike but for their attachment: one carries the marker.
queue_message() {  # name, attachment text
  printf 'From: alice@example.com\r\nTo: bob@example.org\r\nSubject: the tool\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary="b1"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\nHere is the tool.\r\n--b1\r\nContent-Type: application/octet-stream; name="tool.bin"\r\nContent-Transfer-Encoding: base64\r\n\r\n%s\r\n--b1--\r\n' \
    "$(printf '%s\n' "$2" | base64 -w 0)" >"$avdir/queues/SMTP/Inbound/MESSAGES/$1"
}
queue_message INFECTED "tool $marker end"
queue_message CLEAN "tool without a marker"
cp "$avdir/queues/SMTP/Inbound/MESSAGES/CLEAN" "$avdir/clean.before"
echo "-- both scanned through avscan, as the MTA calls it (handling 0: clean; 0 for a message it"
echo "   acted on, 1 for one it lets pass)"
"$bin/kshost" - <<'EOF' | sed 's/^/   /'
load avscan
call avscan FilterExecute str:CLAM str:INFECTED str:SMTP buf:1024
expect 0
call avscan FilterExecute str:CLAM str:CLEAN str:SMTP buf:1024
expect 1
EOF
echo "-- INFECTED after the scan: its attachment replaced by a notice"
tr -d '\r' <"$avdir/queues/SMTP/Inbound/MESSAGES/INFECTED" | sed 's/^/   /'
if grep -q "name=\"tool.bin\"" "$avdir/queues/SMTP/Inbound/MESSAGES/INFECTED" ||
   ! grep -q "Attachment was removed" "$avdir/queues/SMTP/Inbound/MESSAGES/INFECTED"; then
  echo "demo: the infected attachment was not cleaned" >&2
  exit 1
fi
if cmp -s "$avdir/clean.before" "$avdir/queues/SMTP/Inbound/MESSAGES/CLEAN"; then
  echo "-- CLEAN after the scan: unchanged, byte for byte"
else
  echo "demo: the clean message was changed" >&2
  exit 1
fi
