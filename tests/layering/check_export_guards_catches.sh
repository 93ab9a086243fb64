#!/bin/sh
# Shows that check_export_guards.sh catches what it is for: a small tree
# whose exports are guarded in the one accepted spelling (KS_EXPORT_BODY),
# next to exports in the other spellings (KS_EXPORT_PROLOGUE(); then
# KS_EXPORT_GUARD, a bare KS_EXPORT_GUARD), with a statement before the guard,
# after it, or with no guard at all (one whose only guard is in a comment, one
# with a brace in a string). The check must fail and name exactly the others.
# Usage: check_export_guards_catches.sh
set -u
here=$(cd "$(dirname "$0")" && pwd)
tree=$(mktemp -d "${TMPDIR:-/tmp}/export-guards.XXXXXX") || exit 2
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/mod" "$tree/tests" "$tree/standins"

cat > "$tree/mod/exports.cpp" <<'CPP'
KS_EXPORT int Declared(int* p);

KS_EXPORT int GuardedBody(int* p) {
  KS_EXPORT_BODY(0, {
    if (!p) return 0;
    return *p;
  })
}

KS_EXPORT int GuardedOneLine() { KS_EXPORT_BODY(-1, return 1;) }

KS_EXPORT int GuardedWithBraceInString(int* p) {
  KS_EXPORT_BODY(Fail("a, b)"), { return p ? Use("}") : 0; })
}

KS_EXPORT int PrologueThenGuard(int* p) {
  KS_EXPORT_PROLOGUE();
  KS_EXPORT_GUARD(Fail("a, b)"), { return p ? Use("}") : 0; })
}

KS_EXPORT int BareGuard(int* p) {
  KS_EXPORT_GUARD(0, return Use(p);)
}

KS_EXPORT int BareGuardOneLine() { KS_EXPORT_GUARD(-1, return 1;) }

KS_EXPORT int StatementBefore(int* p) {
  KS_EXPORT_PROLOGUE();
  std::string copy(p ? "x" : "");
  KS_EXPORT_GUARD(0, return Use(copy);)
}

KS_EXPORT int StatementAfter(int* p) {
  KS_EXPORT_BODY(0, return Use(p);)
  return 0;
}

KS_EXPORT int Unguarded(int* p) {
  KS_EXPORT_PROLOGUE();
  // KS_EXPORT_GUARD(0, ...) would go here.
  return Use("{") + Use(p);
}

KS_EXPORT int NoPrologue() { return 1; }
CPP
# Outside the modules: not concerned.
printf 'KS_EXPORT int InTests() { return 1; }\n' > "$tree/tests/t.cpp"
printf 'KS_EXPORT int InStandIn() { return 1; }\n' > "$tree/standins/s.cpp"
printf 'KS_EXPORT int InUnitTest() { return 1; }\n' > "$tree/mod/exports_test.cpp"

out=$(sh "$here/check_export_guards.sh" "$tree")
status=$?
found=$(echo "$out" | sed -n 's/^\.\/mod\/exports\.cpp:[0-9]*: \([A-Za-z]*\) is not .*/\1/p' | tr '\n' ' ')
expected='PrologueThenGuard BareGuard BareGuardOneLine StatementBefore StatementAfter Unguarded NoPrologue '
if [ $status -ne 1 ] || [ "$found" != "$expected" ]; then
  echo "the check gave status $status and named: $found"
  echo "expected status 1 naming: $expected"
  echo "$out"
  exit 1
fi
echo "the check names the $(echo "$expected" | wc -w) exports not in the one spelling and passes the others"
