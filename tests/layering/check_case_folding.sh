#!/bin/sh
# Fails when a module file folds case through the C library: toupper, tolower,
# strcasecmp and strncasecmp follow the host process's locale (under a Turkish
# locale "i" does not fold to "I"). Modules fold through ks/case_fold.h.
# Usage: check_case_folding.sh SOURCE_DIR
set -u
. "$(dirname "$0")/module_files.sh"
src=${1:?source folder}
cd "$src" || exit 2

files=$(module_files platform)
[ -n "$files" ] || { echo "no module sources found under $src"; exit 2; }

# The name as a call (free, std:: or global), comments and string literals
# blanked first; and the header that declares the two comparisons. One perl
# process reads every file.
found=$(perl -ne 's{//.*$}{}; s/"(?:[^"\\]|\\.)*"/""/g;
  print "$ARGV:$.:$_" if /(?<![\w.>])(?:::|std::)?\b(?:toupper|tolower|towupper|towlower|strcasecmp|strncasecmp)\s*\(|^\s*#\s*include\s*<strings\.h>/;
  close ARGV if eof' $files)
if [ -n "$found" ]; then
  echo "locale-dependent case folding in module code (use ks/case_fold.h):"
  echo "$found"
  exit 1
fi
echo "no locale-dependent case folding in module code ($(echo "$files" | wc -l) files)"
