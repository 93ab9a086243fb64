#!/bin/sh
# Fails when an export lets an exception out or skips its prologue: the body
# of every KS_EXPORT function is one KS_EXPORT_BODY(failure, ...), the one
# spelling (ks/module.h), with no statement outside it. KS_EXPORT_PROLOGUE();
# KS_EXPORT_GUARD(...) runs the prologue outside the guard, and a bare
# KS_EXPORT_GUARD skips it: both are refused.
# Covers the modules and their testing/ fakes. Left out: the stand-ins (they
# play other makers' modules, some of which throw on purpose), the tests,
# benchmarks and fuzz targets.
# Usage: check_export_guards.sh SOURCE_DIR
set -u
src=${1:?source folder}
cd "$src" || exit 2

files=$(find . \( -path ./standins -o -path ./tests -o -path ./bench -o -path ./fuzz -o -path './build*' -o -path ./.git \) -prune \
          -o -type f \( -name '*.cpp' -o -name '*.cc' \) -print |
        grep -v -E '_test\.cpp$' | sort)
[ -n "$files" ] || { echo "no sources found under $src"; exit 2; }

# One perl process reads every file whole. Comments and literals are blanked
# (newlines kept, so line numbers hold); then each definition that starts a
# line with KS_EXPORT has its body matched brace by brace.
out=$(perl -0777 -ne '
  my $t = $_;
  $t =~ s{//[^\n]*|/\*.*?\*/|"(?:[^"\\\n]|\\.)*"|'"'"'(?:[^'"'"'\\\n]|\\.)*'"'"'}
         {my $m = $&; $m =~ s/[^\n]/ /g; $m}gse;
  $n++;
  while ($t =~ /^KS_EXPORT\b[^;{]*\{/mg) {
    my $open = pos($t) - 1;
    my $line = 1 + (substr($t, 0, $open) =~ tr/\n//);
    my ($name) = substr($t, $-[0], $open - $-[0]) =~ /(\w+)\s*\(/;
    my ($depth, $i) = (0, $open);
    for (; $i < length $t; $i++) {
      my $c = substr($t, $i, 1);
      $depth++ if $c eq "{";
      $depth-- if $c eq "}";
      last if $depth == 0;
    }
    pos($t) = $i;
    $count++;
    my $body = substr($t, $open + 1, $i - $open - 1);
    my $ok = 0;
    if ($body =~ /^\s*KS_EXPORT_BODY\s*\(/) {
      # The macro call must close at the end of the body.
      my ($d, $j) = (0, $+[0] - 1);
      for (; $j < length $body; $j++) {
        my $c = substr($body, $j, 1);
        $d++ if $c eq "(";
        $d-- if $c eq ")";
        last if $d == 0;
      }
      $ok = substr($body, $j + 1) =~ /^\s*$/;
    }
    print "$ARGV:$line: $name is not one KS_EXPORT_BODY(failure, ...)\n" unless $ok;
  }
  END { print "#count $count $n\n" }' $files)
bad=$(echo "$out" | grep -v '^#count')
count=$(echo "$out" | sed -n 's/^#count \([0-9]*\) .*/\1/p')
if [ -n "$bad" ]; then
  echo "exports whose body is not one KS_EXPORT_BODY (prologue and statements under the guard):"
  echo "$bad"
  exit 1
fi
[ "${count:-0}" -gt 0 ] || { echo "no exports found under $src"; exit 2; }
echo "every export runs under the export guard ($count exports)"
