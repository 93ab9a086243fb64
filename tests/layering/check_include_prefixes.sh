#!/bin/sh
# Fails when a module file includes a header of a library its folder may not
# use: each folder's allowed include prefixes are listed in
# include_prefixes.txt beside this script (the README's source map).
# Usage: check_include_prefixes.sh SOURCE_DIR
set -u
. "$(dirname "$0")/module_files.sh"
here=$(cd "$(dirname "$0")" && pwd)
table="$here/include_prefixes.txt"
src=${1:?source folder}
cd "$src" || exit 2

files=$(module_files platform/testing testing |
        sed 's|^\./||')
[ -n "$files" ] || { echo "no module sources found under $src"; exit 2; }

# One pass: the table first, then every file's quoted includes with a prefix.
out=$(awk '
  FNR == NR { if ($0 !~ /^#/ && NF >= 1) { n++; folder[n] = $1; allowed[n] = " " substr($0, index($0, $2)) " " } next }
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
echo "every include keeps to its folder's prefixes ($(echo "$files" | wc -l) files)"
