#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages the build and the tests need and
# this machine lacks. Used by the Makefile and by .ci/run alike.
set -eu

# package: the command or file that shows it is installed
needed=(
  "cmake:command:cmake"
  "g++:command:g++"
  "make:command:make"
  "libgtest-dev:file:/usr/include/gtest/gtest.h"
  "nlohmann-json3-dev:file:/usr/include/nlohmann/json.hpp"
  "zlib1g-dev:file:/usr/include/zlib.h"
  "bash-completion:file:/usr/share/bash-completion/bash_completion"
  "less:command:less"
)
# The fuzz targets need clang and its fuzzer runtime: `ensure_tools.sh --fuzz`.
if [ "${1:-}" = "--fuzz" ]; then
  needed+=(
    "clang:command:clang++"
    "libclang-rt-14-dev:glob:/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a"
  )
fi
extra="${KESTREL_EXTRA_PACKAGES:-}"

missing=()
for entry in "${needed[@]}"; do
  package=${entry%%:*}
  rest=${entry#*:}
  kind=${rest%%:*}
  probe=${rest#*:}
  case $kind in
    command) command -v "$probe" >/dev/null 2>&1 || missing+=("$package") ;;
    file) [ -e "$probe" ] || missing+=("$package") ;;
    glob) compgen -G "$probe" >/dev/null || missing+=("$package") ;;
  esac
done
for package in $extra; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}" >&2
if [ "$(id -u)" -eq 0 ]; then
  run=()
elif command -v sudo >/dev/null 2>&1; then
  run=(sudo)
else
  echo "These packages are missing and this user can neither install them as root nor through sudo: ${missing[*]}" >&2
  echo "Install them (apt-get install ${missing[*]}) and run the command again." >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${run[@]}" apt-get update -q
"${run[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
