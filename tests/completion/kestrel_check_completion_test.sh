#!/usr/bin/env bash
# Loads the bash completion of kestrel-check the way bash-completion finds it
# (by the command's name, from a completions directory) and checks what it
# offers for the options, after --prepare, after --code-page, after
# --files-bbs and for the directory argument.
# Usage: kestrel_check_completion_test.sh COMPLETION_FILE PROGRAM_DIRECTORY
# Exit status 77 (a skip) where bash-completion is not installed.
set -u
completion_file=$1
program_directory=$(cd "$2" && pwd) || exit 1
framework=${BASH_COMPLETION_FRAMEWORK:-/usr/share/bash-completion/bash_completion}
if [ ! -r "$framework" ]; then
  echo "skipped: bash-completion is not installed ($framework)"
  exit 77
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-completion-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/completions" "$scratch/inbound/alpha" "$scratch/inbound/beta"
cp "$completion_file" "$scratch/completions/kestrel-check"
: >"$scratch/inbound/GAMMA.TIC"
: >"$scratch/inbound/alpha.zip"

# shellcheck disable=SC1090
. "$framework"
export BASH_COMPLETION_USER_DIR=$scratch
PATH=$program_directory:$PATH
__load_completion kestrel-check || {
  echo "FAIL: bash-completion finds no completion for kestrel-check"
  exit 1
}
case $(complete -p kestrel-check 2>/dev/null) in
  *" -F _kestrel_check "*) ;;
  *)
    echo "FAIL: kestrel-check is not completed by _kestrel_check: $(complete -p kestrel-check)"
    exit 1
    ;;
esac

failures=0
# offers LINE: what the completion offers with the cursor at the end of
# LINE, sorted, one word a line.
offers() {
  COMP_LINE=$1
  COMP_POINT=${#COMP_LINE}
  COMP_WORDS=()
  read -ra COMP_WORDS <<<"$COMP_LINE"
  [[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _kestrel_check kestrel-check "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" \
    2>/dev/null
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}
expect() {
  local line=$1 expected got
  expected=$(printf '%s\n' "${@:2}" | sed '/^$/d' | LC_ALL=C sort)
  got=$(offers "$line")
  if [ "$got" != "$expected" ]; then
    echo "FAIL: after '$line' offered:"
    sed 's/^/  /' <<<"$got"
    echo "  instead of:"
    sed 's/^/  /' <<<"$expected"
    failures=$((failures + 1))
  fi
}

cd "$scratch/inbound" || exit 1
# The options, each as the program's --help names it.
options=$(offers "kestrel-check --")
for option in --json --json-lines --no-crc --prepare --code-page --files-bbs --help --version; do
  grep -qx -- "$option" <<<"$options" || {
    echo "FAIL: '$option' is not offered after '--'; offered: ${options//$'\n'/ }"
    failures=$((failures + 1))
  }
done
grep -v -- '^--[a-z-]*$' <<<"$options" | grep -q . && {
  echo "FAIL: after '--' words that are no long option: ${options//$'\n'/ }"
  failures=$((failures + 1))
}
for option in $options; do
  grep -q -- "^ *$option\b" <(kestrel-check --help) || {
    echo "FAIL: '$option' is offered but kestrel-check --help does not list it"
    failures=$((failures + 1))
  }
done
expect "kestrel-check --js" --json --json-lines
expect "kestrel-check --json --pr" --prepare
# Directories only, after --prepare (either form) and as the last argument.
expect "kestrel-check --prepare " alpha beta
expect "kestrel-check --prepare a" alpha
expect "kestrel-check --prepare=b" beta
expect "kestrel-check " alpha beta
expect "kestrel-check --json --no-crc " alpha beta
expect "kestrel-check --prepare /srv/out " alpha beta
# The code pages.
expect "kestrel-check --code-page " 437 850 866
expect "kestrel-check --code-page 8" 850 866
expect "kestrel-check --prepare out --code-page 4" 437
# The forms of the FILES.BBS list.
expect "kestrel-check --files-bbs " counter indent pipe
expect "kestrel-check --files-bbs=p" pipe
expect "kestrel-check --prepare out --files-bbs i" indent
expect "kestrel-check --files-bbs counter " alpha beta
# Nothing follows --help or --version.
expect "kestrel-check --help "
expect "kestrel-check --version "

[ "$failures" -eq 0 ] || exit 1
echo "kestrel-check completion: all cases passed"
