#!/bin/sh
# Configures the build in BUILD with what this machine has, installing
# nothing: where something the build needs is missing it stops on one line
# that names it and `make deps`, the command that installs it.
# Usage: configure.sh BUILD [CMAKE_OPTION...]
build=$1
shift
if ! command -v cmake >/dev/null 2>&1; then
  echo "kestrel needs cmake to build: \`make deps\` installs what is missing" >&2
  exit 1
fi
errors=$(cmake -S . -B "$build" "$@" 2>&1 >/dev/null)
status=$?
# CMake wraps its message; the paragraph that begins "kestrel needs" is
# joined back into its one line.
line=$(printf '%s\n' "$errors" | awk '/^ *kestrel needs / { on = 1 } on && (/^ *$/ || /^Call Stack/) { exit }
  on { sub(/^ +/, ""); text = text (text == "" ? "" : " ") $0 } END { print text }')
if [ "$status" -ne 0 ] && [ -n "$line" ]; then
  echo "$line" >&2
  exit 1
fi
[ -z "$errors" ] || printf '%s\n' "$errors" >&2
[ "$status" -eq 0 ] || exit "$status"
for_tests=$(tr '\n' ' ' <"$build/missing-test-packages" 2>/dev/null | sed 's/ $//')
[ -z "$for_tests" ] ||
  echo "note: the tests also need $for_tests to run: \`make deps\` installs what is missing" >&2
exit 0
