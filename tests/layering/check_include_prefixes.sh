#!/bin/sh
# Fails when a file of a module, a tool or a stand-in includes a header of a
# library its folder may not use: each folder's allowed include prefixes are
# listed in include_prefixes.txt beside this script. Also fails when that table
# and the last column of README.md's source map disagree.
# Usage: check_include_prefixes.sh SOURCE_DIR
set -u
. "$(dirname "$0")/module_files.sh"
here=$(cd "$(dirname "$0")" && pwd)
table="$here/include_prefixes.txt"
src=${1:?source folder}
cd "$src" || exit 2

files=$({ module_files platform/testing testing
          find ./tools ./standins -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.cc' -o -name '*.hpp' \) |
            grep -v -E '(_test\.cpp|_test\.h)$'; } | sed 's|^\./||' | sort)
[ -n "$files" ] || { echo "no module sources found under $src"; exit 2; }

# One pass: the table first, then every file's quoted includes with a prefix.
out=$(awk '
  FNR == NR { if ($0 !~ /^#/ && NF >= 1) { n++; folder[n] = $1; allowed[n] = " "; for (i = 2; i <= NF; i++) allowed[n] = allowed[n] $i " " } next }
  FNR == 1 {
    row = 0; best = 0
    for (i = 1; i <= n; i++)
      if (index(FILENAME, folder[i]) == 1 && length(folder[i]) > best) { best = length(folder[i]); row = i }
    if (row == 0) print FILENAME ": its folder is not in include_prefixes.txt"
  }
  row && /^[ \t]*#[ \t]*include[ \t]*"[^"\/]+\// {
    p = $0; sub(/^[^"]*"/, "", p); sub(/\/.*/, "", p)
    gsub(/[ \t]+/, " ", allowed[row])
    if (index(allowed[row], " " p " ") == 0)
      print FILENAME ":" FNR ": \"" p "/\" is not among the prefixes of " folder[row]
  }' "$table" $files)
if [ -n "$out" ]; then
  echo "includes outside the source map (tests/layering/include_prefixes.txt):"
  echo "$out"
  exit 1
fi

# The same rows, each as "folder prefix prefix ..." with the prefixes sorted:
# from the table, and from the README's source map (its last column; a row
# whose last column is "any" is not concerned).
rows_table=$(awk '$0 !~ /^#/ && NF >= 1 { line = $1
    m = 0; for (i = 2; i <= NF; i++) q[++m] = $i
    for (i = 2; i <= m; i++) for (j = i; j > 1 && q[j - 1] > q[j]; j--) { t = q[j]; q[j] = q[j - 1]; q[j - 1] = t }
    for (i = 1; i <= m; i++) line = line " " q[i]; print line }' "$table" | sort)
rows_readme=$(awk '/^## / { inmap = ($0 == "## Source map"); next }
  inmap && /^\|/ && !/^\|---/ && !/^\| folder \|/ {
    n = split($0, c, "|"); folder = c[2]; last = c[n - 1]
    gsub(/[ `]/, "", folder); sub(/\*\/$/, "", folder)
    gsub(/`/, "", last); gsub(/\//, "", last)
    m = split(last, q, /[ \t]+/); k = 0
    for (i = 1; i <= m; i++) if (q[i] != "") r[++k] = q[i]
    if (k == 1 && r[1] == "any") next
    for (i = 2; i <= k; i++) for (j = i; j > 1 && r[j - 1] > r[j]; j--) { t = r[j]; r[j] = r[j - 1]; r[j - 1] = t }
    line = folder; for (i = 1; i <= k; i++) line = line " " r[i]; print line }' README.md | sort)
if [ -z "$rows_readme" ]; then
  echo "README.md has no source map table"
  exit 1
fi
if [ "$rows_table" != "$rows_readme" ]; then
  echo "include_prefixes.txt and README.md's source map disagree (< table, > README):"
  printf '%s\n' "$rows_table" > "${TMPDIR:-/tmp}/ks-prefixes-table.$$"
  printf '%s\n' "$rows_readme" | diff "${TMPDIR:-/tmp}/ks-prefixes-table.$$" - | grep '^[<>]'
  rm -f "${TMPDIR:-/tmp}/ks-prefixes-table.$$"
  exit 1
fi
echo "every include keeps to its folder's prefixes ($(echo "$files" | wc -l) files), as README.md's source map says"
