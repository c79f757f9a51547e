#!/usr/bin/env bash
# Checks what a user installs: the manual pages lint clean, `make package`
# builds the Debian package, lintian finds no error or warning in it, the
# package holds the programs, their manual pages, copyright and changelog with
# the right control fields, and once installed with dpkg into a throwaway root
# the installed kestrel converts a copy of examples/inbound; dpkg -r there
# takes it away again. The machine's own packages are never touched: nothing
# is installed over or removed from it. Used by .ci/run; can be run by hand.
set -euo pipefail
top=$(dirname "$(readlink -f "$0")")/..
cd "$top"
build=${BUILD:-build}

fail() {
  echo "check_package: $*" >&2
  exit 1
}
step() { echo "== $*"; }

KESTREL_EXTRA_PACKAGES="groff dpkg-dev file lintian" scripts/ensure_tools.sh

# The version is kept in one place, the project() line of CMakeLists.txt.
version=$(sed -n 's/^project(kestrel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in the project() line of CMakeLists.txt"
architecture=$(dpkg --print-architecture)
deb="$build/kestrel_${version}_${architecture}.deb"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-package-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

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

step "lintian $deb"
# Errors and warnings fail; informational tags are shown only.
status=0
lintian --fail-on error,warning "$deb" >"$scratch/lintian" 2>&1 || status=$?
grep -v '^running with root privileges' "$scratch/lintian" || true
[ "$status" -eq 0 ] || fail "lintian finds errors or warnings in $deb"

step "dpkg-deb -c $deb"
dpkg-deb -c "$deb" | tee "$scratch/contents"
for path in ./usr/bin/kestrel ./usr/share/man/man1/kestrel.1.gz \
  ./usr/bin/kestrel-check ./usr/share/man/man1/kestrel-check.1.gz \
  ./usr/share/doc/kestrel/copyright ./usr/share/doc/kestrel/changelog.gz; do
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

# A root of its own with an empty dpkg database. Its dependencies (libc6 and
# the like) are the machine's, which the programs use when run from there.
root=$scratch/root
step "dpkg --root $root -i $deb"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg --root="$root" --log=/dev/null --force-depends --force-not-root -i "$deb"
dpkg --root="$root" -s kestrel | grep -q '^Status: install ok installed' ||
  fail "dpkg does not list kestrel as installed in $root"
kestrel=$root/usr/bin/kestrel
[ -x "$kestrel" ] || fail "kestrel was not installed"
[ -x "$root/usr/bin/kestrel-check" ] || fail "kestrel-check was not installed"
for page in kestrel kestrel-check; do
  zcat "$root/usr/share/man/man1/$page.1.gz" | cmp -s - "man/$page.1" ||
    fail "the installed $page.1.gz is not man/$page.1"
done
"$root/usr/bin/kestrel-check" --version | grep -qx "kestrel-check $version" ||
  fail "the installed kestrel-check does not say version $version"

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
(cd "$scratch/installed" && "$kestrel" </dev/null >log 2>&1) || status=$?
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

grep -q "^Version $version" "$scratch/installed/log" ||
  fail "the banner does not say Version $version"

step "dpkg --root $root -r kestrel"
dpkg --root="$root" --log=/dev/null --force-not-root -r kestrel
for path in usr/bin/kestrel usr/bin/kestrel-check usr/share/man/man1/kestrel.1.gz \
  usr/share/man/man1/kestrel-check.1.gz usr/share/doc/kestrel/copyright; do
  [ ! -e "$root/$path" ] || fail "/$path is still there after dpkg -r"
done
echo "== package checks passed"
