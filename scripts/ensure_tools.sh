#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that the build and the tests
# need and this machine lacks: directly as root, through sudo otherwise. What
# is missing is what CMake does not find when it configures the project in a
# scratch directory (it lists the packages in missing-packages and
# missing-test-packages); cmake itself, the one thing needed to ask it, is
# looked for first. Used by `make deps`, `make demo`, `make test` and .ci/run.
# Usage: ensure_tools.sh [--fuzz]   (--fuzz: clang and its fuzzer runtime too)
# KESTREL_EXTRA_PACKAGES names more packages to have, e.g. for packaging.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
fuzz=false
[ "${1:-}" = "--fuzz" ] && fuzz=true

install_packages() {
  [ $# -eq 0 ] && return 0
  echo "Installing missing packages: $*" >&2
  local run=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "These packages are missing and this user can neither install them as root nor through sudo: $*" >&2
      echo "Install them (apt-get install $*) and run the command again." >&2
      exit 1
    fi
    run=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  if [ -z "${apt_updated:-}" ]; then
    "${run[@]}" apt-get update -q
    apt_updated=yes
  fi
  "${run[@]}" apt-get install -y -q --no-install-recommends "$@"
}

# Packages named by what to look for, where CMake cannot be asked.
first=()
command -v cmake >/dev/null 2>&1 || first+=(cmake)
if $fuzz; then
  command -v clang++ >/dev/null 2>&1 || first+=(clang)
fi
for package in ${KESTREL_EXTRA_PACKAGES:-}; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    first+=("$package")
done
install_packages "${first[@]}"

# What CMake finds missing; a missing compiler stops it before the rest is
# looked for, so it is asked again once that is installed.
probe=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-deps-XXXXXX")
trap 'rm -rf "$probe"' EXIT
for _round in 1 2 3; do
  cmake -S "$top" -B "$probe" -DKESTREL_TESTS=ON >/dev/null 2>&1 || true
  missing=$(cat "$probe/missing-packages" "$probe/missing-test-packages" 2>/dev/null || true)
  # shellcheck disable=SC2086  # one word per package name
  [ -n "$missing" ] || break
  # shellcheck disable=SC2086
  install_packages $missing
done

# libFuzzer's runtime, as clang itself finds it: a fuzz target must link.
if $fuzz; then
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
    >"$probe/fuzz.cc"
  clang++ -fsanitize=fuzzer "$probe/fuzz.cc" -o "$probe/fuzz" >/dev/null 2>&1 ||
    install_packages "libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev"
fi
