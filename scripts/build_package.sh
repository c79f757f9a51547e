#!/usr/bin/env bash
# Builds the Debian package from debian/ with `dpkg-buildpackage -us -uc -b`,
# its tests run, in a scratch copy of the source tree, and puts the result in
# the directory given (default build/): kestrel_<version>_<arch>.deb, the
# debug symbols' kestrel-dbgsym_<version>_<arch>.deb, the .changes and the
# .buildinfo. Used by `make package`. With --source first it makes the source
# package instead (`dpkg-buildpackage -us -uc -S`): kestrel_<version>.dsc, its
# .tar.xz, and kestrel_<version>_source.changes and .buildinfo.
#
# A package is built as an ordinary user, as a distribution's build machines
# do, so that the tests that need root skip (and say why) instead of
# mounting file systems or changing users on the build machine. Run as root,
# the build runs as the user sudo was called by, or else as nobody.
set -euo pipefail
top=$(dirname "$(readlink -f "$0")")/..
cd "$top"
kind=(-b)
changes_suffix=$(dpkg --print-architecture)
if [ "${1:-}" = --source ]; then
  kind=(-S -d)
  changes_suffix=source
  shift
fi
out=${1:-build}

fail() {
  echo "build_package: $*" >&2
  exit 1
}

version=$(dpkg-parsechangelog -S Version)
mkdir -p "$out"
out=$(readlink -f "$out")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-deb-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
source_copy=$scratch/kestrel-$version
mkdir "$source_copy"
# The files of the tree that git tracks or would track (no build
# directories), or, outside a git checkout, the tree without them.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
    tar --null --files-from=- -cf - | tar -xf - -C "$source_copy"
else
  tar --exclude=./build --exclude='./build-*' -cf - . | tar -xf - -C "$source_copy"
fi

as_builder=()
if [ "$(id -u)" -eq 0 ]; then
  builder=${SUDO_USER:-nobody}
  [ "$builder" != root ] || builder=nobody
  id "$builder" >/dev/null 2>&1 || fail "no user $builder to build as"
  chown -R "$builder:$(id -gn "$builder")" "$scratch"
  as_builder=(setpriv "--reuid=$builder" "--regid=$(id -g "$builder")" --init-groups
    env "HOME=$scratch" "USER=$builder" "LOGNAME=$builder")
  echo "== dpkg-buildpackage as $builder (not as root)"
fi

jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
(cd "$source_copy" && "${as_builder[@]}" dpkg-buildpackage -us -uc "${kind[@]}" "-J$jobs") ||
  fail "dpkg-buildpackage failed"

changes=kestrel_${version}_${changes_suffix}.changes
[ -f "$scratch/$changes" ] || fail "dpkg-buildpackage made no $changes"
# The .changes and every file it lists.
files=("$changes")
while read -r _ _ _ _ name; do
  files+=("$name")
done < <(sed -n '/^Files:/,/^[^ ]/{/^ /p}' "$scratch/$changes")
for file in "${files[@]}"; do
  cp "$scratch/$file" "$out/$file"
done
chown "$(id -u):$(id -g)" "${files[@]/#/$out/}"
printf '== %s\n' "${files[@]/#/$out/}"
