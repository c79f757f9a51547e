#!/usr/bin/env bash
# The options of kestrel-check as --help lists them, against the manual
# page's OPTIONS and what the bash completion offers, so that none of the
# three can gain or lose an option alone. An option shows with its value
# (--prepare OUT) where it takes one; the completion must offer every option
# after "--" and know each that takes a value (a case of its own for $prev).
# Usage: kestrel_check_options_test.sh PROGRAM MANUAL_PAGE COMPLETION_FILE
# Exit status 77 (a skip) where bash-completion is not installed, once the
# manual page has been compared.
set -u
program=$1 manual=$2 completion=$3
failures=0

# "--name VALUE" or "--name", one a line, sorted.
help_options() {
  "$program" --help | sed -nE 's/^  (--[a-z][a-z-]*)( [A-Z]+)?( .*)?$/\1\2/p' | LC_ALL=C sort
}
manual_options() {
  sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$manual" |
    sed -n '/^\.TP/{n;p}' |
    sed -E 's/\\-/-/g; s/^\.BI? +//; s/^(--[a-z-]+) +"? *([A-Z]+)"?.*$/\1 \2/; s/^(--[a-z-]+)$/\1/' |
    LC_ALL=C sort
}
differ() {
  local what=$1 expected=$2 got=$3
  [ "$expected" = "$got" ] && return
  echo "FAIL: $what differs from kestrel-check --help:"
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$got") | sed -n 's/^[<>]/  &/p'
  failures=$((failures + 1))
}

listed=$(help_options)
[ -n "$listed" ] || { echo "FAIL: kestrel-check --help lists no option"; exit 1; }
differ "the manual page's OPTIONS" "$listed" "$(manual_options)"

# Each option that takes a value has a case of its own after it.
while read -r option value; do
  [ -n "$value" ] || continue
  grep -qE "^ *([^ )]+ *\| *)*$option *(\| *[^ )]+ *)*\)" "$completion" || {
    echo "FAIL: the completion has no case for the value after $option"
    failures=$((failures + 1))
  }
done <<<"$listed"

framework=${BASH_COMPLETION_FRAMEWORK:-/usr/share/bash-completion/bash_completion}
if [ ! -r "$framework" ]; then
  [ "$failures" -eq 0 ] || exit 1
  echo "skipped the completion's offers: bash-completion is not installed ($framework)"
  exit 77
fi
# shellcheck disable=SC1090
. "$framework"
# shellcheck disable=SC1090
. "$completion"
PATH=$(cd "$(dirname "$program")" && pwd):$PATH
COMP_WORDS=(kestrel-check --)
COMP_CWORD=1 COMP_LINE="kestrel-check --" COMP_POINT=${#COMP_LINE}
COMPREPLY=()
_kestrel_check kestrel-check -- kestrel-check 2>/dev/null
offered=$(printf '%s\n' "${COMPREPLY[@]}" | sed 's/=$//' | LC_ALL=C sort -u)
differ "what the completion offers after '--'" "$(sed 's/ .*//' <<<"$listed")" "$offered"

[ "$failures" -eq 0 ] || exit 1
echo "kestrel-check options: --help, the manual page and the completion agree"
