#!/usr/bin/env bash
# Fails when the host services (src/services/) name what they serve: the
# listing file's name (PCBDIR), the ticket files' extension (.TIC),
# kestrel-check, or a symbol of the conversion or of kestrel-check. Two
# halves: a grep over the services' sources, comments included; and, over the
# built libraries in BUILD_DIR, nm: no symbol that the services library needs
# is defined by the conversion's or kestrel-check's library, and no code of
# the services names one of their symbols. The few words that are meant are
# allowed below, each with its reason. Used by .ci/run after the build; can be
# run by hand.
# Usage: scripts/check_services_vocabulary.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

failed=0
fail() {
  echo "check_services_vocabulary: $*" >&2
  failed=1
}

# Words of the listing and of its companion, anywhere in the services.
if hits=$(grep -nE 'PCBDIR|\.TIC\b|kestrel-check|kestrel_check' src/services/*.cc src/services/*.h); then
  fail "the services name the listing or kestrel-check:"
  echo "$hits" >&2
fi

# word  reason
allowed='
run          the local name of a run of bytes in text_file.cc; the data item run of the conversion cannot be reached from the services (its header does not compile there)
'
allowed_words=$(echo "$allowed" | awk 'NF { print $1 }')

services=$build/libkestrel_services.a
others=("$build/libkestrel_conversion.a" "$build/libkestrel_check.a")
for library in "$services" "${others[@]}"; do
  if [[ ! -f "$library" ]]; then
    echo "check_services_vocabulary: no $library (build first); the symbol half is left out" >&2
    exit "$failed"
  fi
done

# The external symbols the conversion and kestrel-check define, by their
# unqualified names.
theirs=$(nm -C --defined-only --extern-only "${others[@]}" 2>/dev/null |
  awk 'NF >= 3 && $2 ~ /^[TDBR]$/ { $1 = ""; $2 = ""; print }' | sed -E 's/^ +//' |
  grep -vE '^(std::|__gnu|__cxx|_|typeinfo|vtable|guard|construction|VTT)' |
  sed -E 's/\(.*//; s/\[.*//; s/<.*//; s/.*:://' | sort -u)

# What the services library needs from elsewhere.
needed=$(nm -C --undefined-only "$services" | awk '{ $1 = ""; print }' |
  sed -E 's/^ +//; s/\(.*//; s/<.*//; s/.*:://' | sort -u)
if hits=$(comm -12 <(echo "$theirs") <(echo "$needed")) && [[ -n "$hits" ]]; then
  fail "the services library needs symbols of the conversion or of kestrel-check:"
  echo "$hits" >&2
fi

# Their names in the services' code, comments left out.
code=$(sed -E 's://.*$::' src/services/*.cc src/services/*.h)
for name in $theirs; do
  grep -qxF "$name" <<<"$allowed_words" && continue
  if grep -qw -- "$name" <<<"$code"; then
    fail "the services' code names $name, a symbol of the conversion or of kestrel-check"
  fi
done

exit "$failed"
