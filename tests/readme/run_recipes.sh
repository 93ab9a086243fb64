#!/usr/bin/env bash
# Runs the recipes of README.md's "The filters on one message" and the kshost
# example of tools/README.md as written: each recipe is the first ```sh block
# after its heading, run by bash with -e from the checkout's root (KS_BUILD
# names the build folder, as the recipes allow), and its output must show what
# the README says it shows.
# Usage: run_recipes.sh SOURCE_DIR
set -uo pipefail
src=${1:?source folder}
cd "$src" || exit 2
status=0

# recipe FILE HEADING: the first ```sh block after the line "### HEADING".
recipe() {
  awk -v heading="### $2" '
    $0 == heading { found = 1; next }
    found && !inside && /^```sh$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }' "$1"
}

# run FILE HEADING EXPECTED...: runs the recipe; each EXPECTED is a fixed text its
# output must hold (!TEXT: must not hold). Prints the output when something is
# amiss.
run() {
  local file="$1" heading="$2" text out made
  shift 2
  text="$(recipe "$file" "$heading")"
  if [ -z "$text" ]; then
    echo "$file has no \`\`\`sh block under \"### $heading\""
    status=1
    return
  fi
  # The recipe's private folder (mktemp -d) is made inside one of the test's own.
  made="$(mktemp -d "${TMPDIR:-/tmp}/readme-recipe-XXXXXX")"
  out="$(TMPDIR="$made" bash -e -c "$text" 2>&1)"
  local code=$?
  local bad=0
  [ "$code" = 0 ] || { echo "\"$heading\" ended with status $code"; bad=1; }
  for want in "$@"; do
    if [ "${want#!}" != "$want" ]; then
      if grep -qF -- "${want#!}" <<<"$out"; then
        echo "\"$heading\" printed what it must not: ${want#!}"
        bad=1
      fi
    elif ! grep -qF -- "$want" <<<"$out"; then
      echo "\"$heading\" did not print: $want"
      bad=1
    fi
  done
  if [ "$bad" = 1 ]; then
    status=1
    printf '%s\n' "$out" | sed 's/^/   | /'
  else
    echo "\"$heading\" runs as written"
  fi
  rm -rf "$made"
}

run README.md "The antivirus filter on one message" \
  'avscan.FilterExecute -> 0' 'buf="Alert=[Cleaned] Message=[M1] Connector=[SMTP] Filter=[CLAM]' \
  '<<- Attachment was removed because it appears to contain a virus ->>' 'Here is the tool.' \
  "!$(printf 'tool %s end\n' KS-DEMO-VIRUS-MARKER | base64)" '!tool.bin'
run README.md "The spam filter on one message" \
  'bayesflt.KS_Initialize -> 1' 'bayesflt.KS_Execute -> 1' '<SP>' 'X-KS-Bayesian: ' \
  'bayesflt.KS_CleanUp -> 1' 'Dictionary Size: ' '!Element: '
run tools/README.md "Example" 'poprov.PostofficeAdd -> 1' 'poprov.PostofficeGet -> 1' \
  '!poprov.PostofficeGet -> 0'
exit "$status"
