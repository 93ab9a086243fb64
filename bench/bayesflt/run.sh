#!/usr/bin/env bash
# Scan throughput of the spam filter through KS_Execute (bayesflt_host playing
# the MTA) at 1, 2 and 8 threads, against spamtrain scoring the same messages
# (-v on the folder, one process) and bogofilter scoring them in bulk mode
# (-B, here its stdin form -b), all trained on the same messages. Also the
# share of a scan spent under the update mutex, and the speed-up the threads
# reach against the bound that share leaves (Amdahl).
#
#   bench/bayesflt/run.sh [BUILD_DIR] [CORPUS_DIR]
#
# CORPUS_DIR holds spam/, ham/ (training) and score/ (to score); by default a
# deterministic corpus is generated with make_corpus.py. Markup is off for the
# timed runs (bogofilter -B does not rewrite messages either); one run with
# markup on is shown for information. Markup rewrites each message through a
# synced copy, so its own cost is the disk's; what the filter must not add is
# cost that grows with the queue: the markup run beside 20,000 other queued
# files is set against the same run in a plain queue folder (the scanned
# messages alone). Prints the "ratio" lines last.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$src/build}" && pwd)"
corpus="${2:-}"
for tool in "$build/bin/spamtrain" "$build/bin/ksreg" "$build/tests/bayesflt_host" \
            "$build/bench/bench_bayesflt_share" "$build/lib64/bayesflt.so"; do
  [ -e "$tool" ] || { echo "missing $tool: build bayesflt bayesflt_host bench_bayesflt_share spamtrain ksreg" >&2; exit 2; }
done
command -v bogofilter >/dev/null || { echo "bogofilter is not installed" >&2; exit 2; }

work="$(mktemp -d /tmp/bayesflt-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT
export KESTRUM_REGISTRY="$work/hklm.db" KESTRUM_USER_REGISTRY="$work/hkcu.db"
export KESTRUM_EVENT_LOG="$work/events.log" KESTRUM_EVENT_SYSLOG=0 KESTRUM_OBJECT_NAMESPACE="bfbench$$"
if [ -z "$corpus" ]; then
  corpus="$work/corpus"
  python3 "$here/make_corpus.py" "$corpus"
fi
key='HKLM\SOFTWARE\Wow6432Node\Kestrum\Kestrum\Agents\MTA\Filters\MTAFILTER'
"$build/bin/ksreg" add "$key" /v "Bayesian Markup Status" /t REG_DWORD /d 0 /f >/dev/null

# Score a copy: the markup run writes its header into the messages.
mkdir -p "$work/score"
cp "$corpus"/score/* "$work/score/"
find "$work/score" -type f | sort >"$work/list"
n=$(wc -l <"$work/list")
dict="$work/dict.txt"
# spamtrain's exit status is 1 whatever happens.
"$build/bin/spamtrain" -c "$dict" "$corpus/spam" "$corpus/ham" >/dev/null || true
mkdir -p "$work/bogo"
find "$corpus/spam" -type f | sort | bogofilter -d "$work/bogo" -s -b
find "$corpus/ham" -type f | sort | bogofilter -d "$work/bogo" -n -b

now() { date +%s.%N; }
# best_rate COUNT COMMAND...: the best of three runs, in messages per second.
best_rate() {
  local count=$1; shift
  local best=0 t0 t1 r
  for _ in 1 2 3; do
    t0=$(now); "$@" >/dev/null 2>&1 || true; t1=$(now)
    r=$(awk -v n="$count" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", n / (b - a) }')
    best=$(awk -v a="$best" -v b="$r" 'BEGIN { print (b > a) ? b : a }')
  done
  echo "$best"
}
# host_rate THREADS: the best of three host runs (its own timing of the scans).
repeat=$(( (4000 + n - 1) / n ))
host_rate() {
  local best=0 r
  for _ in 1 2 3; do
    r=$("$build/tests/bayesflt_host" --init "<FILENAME>$dict</FILENAME>" --list "$work/list" \
          --threads "$1" --repeat "$repeat" --stats 2>&1 >/dev/null | awk '/^messages/ { print $6 }')
    best=$(awk -v a="$best" -v b="$r" 'BEGIN { print (b > a) ? b : a }')
  done
  echo "$best"
}

bogo_scan() { bogofilter -d "$work/bogo" -b <"$work/list"; }
bogo=$(best_rate "$n" bogo_scan)
spamtrain=$(best_rate "$n" "$build/bin/spamtrain" -v "$dict" "$work/score")
t1=$(host_rate 1)
t2=$(host_rate 2)
t8=$(host_rate 8)
"$build/bin/ksreg" add "$key" /v "Bayesian Markup Status" /t REG_DWORD /d 1 /f >/dev/null
# marked_rate LIST: the best of three single-thread runs with markup on.
marked_rate() {
  local best=0 r
  for _ in 1 2 3; do
    r=$("$build/tests/bayesflt_host" --init "<FILENAME>$dict</FILENAME>" --list "$1" \
          --threads 1 --repeat "$repeat" --stats 2>&1 >/dev/null | awk '/^messages/ { print $6 }')
    best=$(awk -v a="$best" -v b="$r" 'BEGIN { print (b > a) ? b : a }')
  done
  echo "$best"
}
marked=$(marked_rate "$work/list")
# Markup on beside 20,000 other queued files, as many scans as the plain runs.
mkdir -p "$work/queue"
cp "$work/score"/* "$work/queue/"
find "$work/queue" -type f | sort >"$work/qlist"
python3 -c 'import sys
for i in range(20000): open("%s/N%05d.MSG" % (sys.argv[1], i), "w").close()' "$work/queue"
marked_queue=$(marked_rate "$work/qlist")
share=$("$build/bench/bench_bayesflt_share" "$dict" "$work/list" 3 2>&1 >/dev/null | tail -1)
cores=$(nproc)

echo "messages: $n to score (repeated ${repeat}x through the filter), $(find "$corpus/spam" "$corpus/ham" -type f | wc -l) trained; $cores cores"
echo "bogofilter -B:            $bogo messages/s"
echo "spamtrain -v:             $spamtrain messages/s"
echo "KS_Execute, 1 thread:     $t1 messages/s"
echo "KS_Execute, 2 threads:    $t2 messages/s"
echo "KS_Execute, 8 threads:    $t8 messages/s"
echo "KS_Execute, 1 thread, markup on: $marked messages/s"
echo "KS_Execute, 1 thread, markup on beside 20000 queued files: $marked_queue messages/s"
echo "engine per message (1 thread): $share"
awk -v t1="$t1" -v t2="$t2" -v t8="$t8" -v bogo="$bogo" -v st="$spamtrain" -v cores="$cores" \
    -v share="$share" -v mk="$marked" -v mq="$marked_queue" 'BEGIN {
  split(share, f, " ");  # messages N prepare_us X classify_us Y
  s = f[6] / (f[4] + f[6]);  # classification over the whole scan, measured in one run
  c2 = cores < 2 ? cores : 2; c8 = cores < 8 ? cores : 8;
  a2 = 1 / (s + (1 - s) / c2); a8 = 1 / (s + (1 - s) / c8);
  printf "share of a scan under the update mutex: %.1f%% (classification %.1f us, parse and tokenise %.1f us)\n", 100 * s, f[6], f[4];
  printf "speed-up 2 threads %.2f (bound %.2f), 8 threads %.2f (bound %.2f)\n", t2 / t1, a2, t8 / t1, a8;
  printf "KS_Execute 1 thread against spamtrain -v: %.2f\n", t1 / st;
  printf "ratio bayesflt_1thread_vs_bogofilter = %.2f (goal >= 1.00)\n", t1 / bogo;
  printf "ratio bayesflt_8threads_speedup_vs_mutex_bound = %.2f (goal >= 0.70)\n", (t8 / t1) / a8;
  printf "markup on against markup off, 1 thread: %.2f times the time\n", t1 / mk;
  printf "ratio bayesflt_markup_vs_plain = %.2f (goal <= 1.50)\n", mk / mq;
}'
