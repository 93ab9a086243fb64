#!/bin/sh
# Fails when a module file reads the registry by itself: every read of a value
# goes through the foundation's one family (ks/registry.h), so the path rules,
# size limits and fallbacks stay in one place. Writers (Create, Set*) are not
# concerned.
# Usage: check_registry_reads.sh SOURCE_DIR
set -u
. "$(dirname "$0")/module_files.sh"
src=${1:?source folder}
cd "$src" || exit 2

files=$(module_files platform testing |
        grep -v -x './foundation/src/registry.cpp')
[ -n "$files" ] || { echo "no module sources found under $src"; exit 2; }

# Opening a key for reading, or reading a value of an opened key.
found=$(perl -ne 's{//.*$}{};
  print "$ARGV:$.:$_" if /Key::Open\(|\.(?:Query|GetString|GetDword|EnumValue|EnumKey|SubKeys)\(/;
  close ARGV if eof' $files)
if [ -n "$found" ]; then
  echo "registry reads outside the foundation's readers (use ks/registry.h):"
  echo "$found"
  exit 1
fi
echo "every registry read goes through ks/registry.h ($(echo "$files" | wc -l) files)"
