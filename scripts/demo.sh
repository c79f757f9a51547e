#!/usr/bin/env bash
# Runs kestrel in a scratch copy of examples/inbound, with the archives dated
# as examples/archive-dates.txt says, then shows the PCBDIR it made.
set -eu
kestrel=$(readlink -f "$1")
top=$(dirname "$(readlink -f "$0")")/..
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-demo-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

cp -p "$top"/examples/inbound/* "$scratch"/
while read -r name date; do
  case $name in ''|'#'*) continue ;; esac
  touch -d "$date 12:00" "$scratch/$name"
done < "$top/examples/archive-dates.txt"

echo "== kestrel in a copy of examples/inbound ($scratch)"
status=0
(cd "$scratch" && "$kestrel") || status=$?
echo "== exit status $status (18 is a normal end)"
echo
echo "== PCBDIR as written: cat -A shows TAB as ^I, CR as ^M, Ctrl-Z as ^Z"
cat -A "$scratch/PCBDIR"
echo
