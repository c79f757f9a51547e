#!/usr/bin/env bash
# Fails when a header declares what another unit defines. A unit is a source
# file and its header (src/check/walk.cc and walk.h); every function and
# variable a unit of src/services/, src/conversion/ or src/check/ defines for
# the others (nm over the built libraries in BUILD_DIR) is declared in its
# own header and in no other. A header without a source file holds only
# types, constants and inline functions, or gathers other headers
# (conversion.h). Declarations are read as this tree writes them: at the
# start of a line, the name before the first "(", or after "extern", or a
# class whose members are defined. Used by .ci/run after the build; can be
# run by hand.
# Usage: scripts/check_unit_headers.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

parts=(services conversion check)
for part in "${parts[@]}"; do
  if [[ ! -f "$build/libkestrel_$part.a" ]]; then
    echo "check_unit_headers: no $build/libkestrel_$part.a (build first)" >&2
    exit 1
  fi
done

# "unit name" for every external function or variable a unit defines; for a
# member, the name of its class.
definitions() {
  local part
  for part in "${parts[@]}"; do
    nm -A -C --defined-only --extern-only "$build/libkestrel_$part.a" 2>/dev/null |
      sed -nE "s|^[^:]*\.a:([^:]+)\.cc\.o:[0-9a-f]* [TDBR] (.*)$|$part/\1\t\2|p"
  done |
    grep -vE $'\t(std::|__gnu|__cxx|_|typeinfo|vtable|guard|construction|VTT|operator)' |
    sed -E $'s/\\(.*//; s/\\[abi:[^]]*\\]//g; s/<.*//; s/\t([a-z_][a-z0-9_]*)::.*/\t\\1/' |
    awk -F'\t' '$2 ~ /^[a-z_][a-z0-9_]*$/ { print $1 " " $2 }' | sort -u
}

# "header name" for every declaration at the start of a line of a header.
declarations() {
  local header unit
  for header in $(git ls-files 'src/services/*.h' 'src/conversion/*.h' 'src/check/*.h'); do
    unit=${header#src/}
    unit=${unit%.h}
    sed -E 's://.*$::' "$header" |
      awk -v unit="$unit" '
        /^(class|struct) [a-z_][a-z0-9_]*( final)? *[:{]/ { name = $2; sub(/[:{].*/, "", name); print unit " " name; next }
        /^extern / { line = $0; sub(/ *(\[[^]]*\])? *;.*$/, "", line); n = split(line, w, /[ *&]+/); print unit " " w[n]; next }
        /^[a-z_\[]/ && /\(/ && !/^(using|typedef|namespace|return|template|static_assert|#)/ {
          head = $0
          sub(/\(.*/, "", head)
          n = split(head, w, /[ *&]+/)
          if (w[n] ~ /^[a-z_][a-z0-9_]*$/) print unit " " w[n]
        }'
  done | sort -u
}

failed=0
defined=$(definitions)
declared=$(declarations)
while read -r unit name; do
  while read -r header; do
    [[ -n "$header" && "$header" != "$unit" ]] || continue
    # An overload of the same name that the header's own unit defines.
    grep -qxF "$header $name" <<<"$defined" && continue
    echo "check_unit_headers: src/$header.h declares $name, which src/$unit.cc defines" >&2
    failed=1
  done < <(awk -v name="$name" '$2 == name { print $1 }' <<<"$declared")
done <<<"$defined"

if [[ "$failed" == 0 ]]; then
  echo "every unit's definitions are declared in its own header"
fi
exit "$failed"
