#!/usr/bin/env bash
# Checks what a user installs: the manual page lints clean, `make package`
# builds the Debian package, the package holds the program and its manual
# page with the right control fields, and once installed with dpkg -i the
# kestrel on the PATH converts a copy of examples/inbound; dpkg -r then takes
# it away again. Used by .ci/run; can be run by hand (as root or through
# sudo). A kestrel package installed before is removed at the end.
set -euo pipefail
top=$(dirname "$(readlink -f "$0")")/..
cd "$top"
build=${BUILD:-build}

fail() {
  echo "check_package: $*" >&2
  exit 1
}
step() { echo "== $*"; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    fail "installing a package needs root or sudo: $*"
  fi
}

KESTREL_EXTRA_PACKAGES="groff dpkg-dev file" scripts/ensure_tools.sh

# The version is kept in one place, the project() line of CMakeLists.txt.
version=$(sed -n 's/^project(kestrel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in the project() line of CMakeLists.txt"
architecture=$(dpkg --print-architecture)
deb="$build/kestrel_${version}_${architecture}.deb"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-package-XXXXXX")
installed_here=no
cleanup() {
  if [ "$installed_here" = yes ]; then as_root dpkg -r kestrel >/dev/null 2>&1 || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

for page in man/kestrel.1 man/kestrel-check.1; do
  step "manual page: groff -man -ww -z $page"
  if ! groff -man -ww -z "$page" 2>"$scratch/lint"; then
    cat "$scratch/lint" >&2
    fail "groff failed on $page"
  fi
  if [ -s "$scratch/lint" ]; then
    cat "$scratch/lint" >&2
    fail "groff warns about $page"
  fi
done

step "make package"
rm -f "$deb"
make package BUILD="$build"
[ -f "$deb" ] || fail "make package did not make $deb"
built_kestrel=$(readlink -f "$build/kestrel")

step "dpkg-deb -c $deb"
dpkg-deb -c "$deb" | tee "$scratch/contents"
for path in ./usr/bin/kestrel ./usr/share/man/man1/kestrel.1 \
  ./usr/bin/kestrel-check ./usr/share/man/man1/kestrel-check.1; do
  awk -v path="$path" '$NF == path { found = 1 } END { exit !found }' "$scratch/contents" ||
    fail "the package does not hold $path"
done
awk '$NF == "./usr/bin/kestrel" && $1 ~ /^-rwxr-xr-x/ { found = 1 } END { exit !found }' \
  "$scratch/contents" || fail "usr/bin/kestrel is not an executable file of mode 0755"

step "dpkg-deb -I $deb"
dpkg-deb -I "$deb" | tee "$scratch/info"
field() { sed -n "s/^ $1: //p" "$scratch/info"; }
[ "$(field Package)" = kestrel ] || fail "Package is not kestrel"
[ "$(field Version)" = "$version" ] || fail "Version is not $version"
[ -n "$(field Maintainer)" ] || fail "no Maintainer field"
[ -n "$(field Description)" ] || fail "no Description field"
field Depends | grep -q 'libc6 (>= ' || fail "Depends, from dpkg-shlibdeps, does not name libc6"

if dpkg-query -W -f='${Status}' kestrel 2>/dev/null | grep -q 'install ok installed'; then
  echo "note: a kestrel package is installed already; it is replaced now and removed at the end"
fi

step "dpkg -i $deb"
installed_here=yes
as_root dpkg -i "$deb"
hash -r
on_path=$(command -v kestrel || true)
[ "$on_path" = /usr/bin/kestrel ] ||
  fail "kestrel on the PATH is '${on_path}', not the package's /usr/bin/kestrel"
[ -f /usr/share/man/man1/kestrel.1 ] || fail "the manual page was not installed"
[ -x /usr/bin/kestrel-check ] || fail "kestrel-check was not installed"

step "kestrel in a copy of examples/inbound"
# Archive dates as the demo sets them (git keeps none).
copy_inbound() {
  mkdir "$1"
  cp -p examples/inbound/* "$1"/
  while read -r name date; do
    case $name in '' | '#'*) continue ;; esac
    touch -d "$date 12:00" "$1/$name"
  done <examples/archive-dates.txt
}
copy_inbound "$scratch/installed"
status=0
(cd "$scratch/installed" && kestrel </dev/null >log 2>&1) || status=$?
cat "$scratch/installed/log"
[ "$status" -eq 18 ] || fail "kestrel ended with exit status $status, not 18"
[ -f "$scratch/installed/PCBDIR" ] || fail "kestrel wrote no PCBDIR"
[ "$(tail -c 1 "$scratch/installed/PCBDIR" | od -An -tx1 | tr -d ' ')" = 1a ] ||
  fail "PCBDIR does not end with Ctrl-Z"
tickets=$(find examples/inbound -maxdepth 1 -name '*.TIC' | wc -l)
grep -q "^$(printf '%04d' "$tickets") .TIC files processed." "$scratch/installed/log" ||
  fail "the count line does not say $tickets tickets"
# The packaged program is the one just built: the same lines as the build's
# own (directory order may differ between two copies, so compared sorted).
copy_inbound "$scratch/built"
(cd "$scratch/built" && "$built_kestrel" </dev/null >log 2>&1) || true
cmp <(LC_ALL=C sort "$scratch/installed/PCBDIR") <(LC_ALL=C sort "$scratch/built/PCBDIR") ||
  fail "the installed kestrel wrote another PCBDIR than $build/kestrel"

step "dpkg -r kestrel"
as_root dpkg -r kestrel
installed_here=no
hash -r
[ ! -e /usr/bin/kestrel ] || fail "/usr/bin/kestrel is still there after dpkg -r"
[ ! -e /usr/share/man/man1/kestrel.1 ] || fail "the manual page is still there after dpkg -r"
[ ! -e /usr/bin/kestrel-check ] || fail "/usr/bin/kestrel-check is still there after dpkg -r"
command -v kestrel >/dev/null 2>&1 && fail "a kestrel is still on the PATH: $(command -v kestrel)"
echo "== package checks passed"
