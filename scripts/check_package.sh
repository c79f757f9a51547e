#!/usr/bin/env bash
# Checks what a user installs: the manual pages lint clean, `make package`
# builds the Debian package from debian/ (dpkg-buildpackage, the tests run),
# lintian finds no error or warning in its .changes nor in the source
# package, the package holds the programs, their manual pages, the bash
# completion, the example units, copyright and changelog with the right
# control fields, and once installed with dpkg into a throwaway root the
# installed programs pass the package's smoke test, the installed kestrel
# converts a copy of examples/inbound, and systemd-analyze verify accepts the
# installed units; dpkg -r there takes it away again. The machine's own
# packages are never touched: nothing is installed over or removed from it.
# Used by .ci/run; can be run by hand.
set -euo pipefail
top=$(dirname "$(readlink -f "$0")")/..
cd "$top"
build=${BUILD:-build}

fail() {
  echo "check_package: $*" >&2
  exit 1
}
step() { echo "== $*"; }

KESTREL_EXTRA_PACKAGES="groff dpkg-dev debhelper strace lintian systemd" \
  scripts/ensure_tools.sh

# The version is the project() line's of CMakeLists.txt, and the package's
# (debian/changelog) is the same.
version=$(sed -n 's/^project(kestrel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in the project() line of CMakeLists.txt"
[ "$(dpkg-parsechangelog -S Version)" = "$version" ] ||
  fail "debian/changelog's version is not $version, the one of CMakeLists.txt"
architecture=$(dpkg --print-architecture)
deb="$build/kestrel_${version}_${architecture}.deb"
changes="$build/kestrel_${version}_${architecture}.changes"
units=(kestrel-listing.service kestrel-listing.timer kestrel-prepared-listing.service
  kestrel-prepared-listing.timer)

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
rm -f "$deb" "$changes"
make package BUILD="$build"
[ -f "$deb" ] || fail "make package did not make $deb"
[ -f "$changes" ] || fail "make package did not make $changes"
make build BUILD="$build" >/dev/null
built_kestrel=$(readlink -f "$build/kestrel")

step "lintian $changes"
# Errors and warnings fail; informational and pedantic tags are shown only.
status=0
lintian --fail-on error,warning --info --pedantic "$changes" >"$scratch/lintian" 2>&1 ||
  status=$?
grep -v '^running with root privileges' "$scratch/lintian" || true
[ "$status" -eq 0 ] || fail "lintian finds errors or warnings in $changes"

step "lintian on the source package"
scripts/build_package.sh --source "$scratch/source" >"$scratch/source.log" 2>&1 || {
  cat "$scratch/source.log" >&2
  fail "the source package could not be made"
}
status=0
lintian --fail-on error,warning --info --pedantic "$scratch/source/kestrel_${version}_source.changes" \
  >"$scratch/lintian" 2>&1 || status=$?
grep -v '^running with root privileges' "$scratch/lintian" || true
[ "$status" -eq 0 ] || fail "lintian finds errors or warnings in the source package"

step "dpkg-deb -c $deb"
dpkg-deb -c "$deb" | tee "$scratch/contents"
for path in ./usr/bin/kestrel ./usr/share/man/man1/kestrel.1.gz \
  ./usr/bin/kestrel-check ./usr/share/man/man1/kestrel-check.1.gz \
  ./usr/share/doc/kestrel/copyright ./usr/share/doc/kestrel/changelog.gz \
  ./usr/share/bash-completion/completions/kestrel-check \
  "${units[@]/#/./usr/share/doc/kestrel/examples/}"; do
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
cmp -s "$root/usr/share/bash-completion/completions/kestrel-check" \
  packaging/bash-completion/kestrel-check ||
  fail "the installed completion is not packaging/bash-completion/kestrel-check"

step "debian/tests/smoke with the installed programs"
PATH="$root/usr/bin:$PATH" debian/tests/smoke

step "systemd-analyze verify on the installed units"
# As the sysop uses them: copied to /etc/systemd/system of the root, which
# gets the machine's own system units (the targets they name) beside them;
# the manual pages they name are the root's. Any message fails, since verify
# passes a misspelt value with a warning.
mkdir -p "$root/etc/systemd/system" "$root/lib/systemd"
cp -a /lib/systemd/system "$root/lib/systemd/"
for unit in "${units[@]}"; do
  cp "$root/usr/share/doc/kestrel/examples/$unit" "$root/etc/systemd/system/"
done
status=0
MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" "${units[@]}" \
  >"$scratch/verify" 2>&1 || status=$?
cat "$scratch/verify"
if [ "$status" -ne 0 ] || [ -s "$scratch/verify" ]; then
  fail "systemd-analyze verify does not accept the units"
fi
for unit in "${units[@]}"; do
  rm "$root/etc/systemd/system/$unit"
done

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
  usr/share/man/man1/kestrel-check.1.gz usr/share/doc/kestrel/copyright \
  usr/share/bash-completion/completions/kestrel-check usr/share/doc/kestrel/examples; do
  [ ! -e "$root/$path" ] || fail "/$path is still there after dpkg -r"
done
echo "== package checks passed"
