#!/usr/bin/env bash
# Lists the include cycles among the units of src/ and fails when there is
# one. A unit is a header and its source file (src/services/text_file.h and
# text_file.cc); it depends on every unit whose header either file includes.
# Headers of include/ (the shared records) and the system's are no units.
# Then fails when a private header (the private parts of the directory
# cache, listed below) is included by any file but those listed with it.
# Used by .ci/run; can be run by hand.
set -euo pipefail
cd "$(dirname "$0")/.."

# One "unit included-unit" line per include between two units.
edges() {
  local file unit header dir found
  for file in $(git ls-files 'src/*.h' 'src/*.cc'); do
    unit=${file#src/}
    unit=${unit%.*}
    dir=$(dirname "$file")
    while IFS= read -r header; do
      found=""
      if [ -f "$dir/$header" ]; then
        found="$dir/$header"
      else
        for candidate in src/"$header" src/*/"$header"; do
          if [ -f "$candidate" ]; then
            found=$candidate
            break
          fi
        done
      fi
      [ -n "$found" ] || continue
      found=${found#src/}
      found=${found%.*}
      [ "$found" = "$unit" ] || echo "$unit $found"
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  done | sort -u
}

# Private headers: header, then every file that may include it. The
# directory cache (directory_cache.h) is one unit to the rest of the tree;
# its index and its watch are reached only through it. The index's own test
# drives it with names in memory, no directory on disk.
private_headers='
src/services/directory_index.h src/services/directory_index.cc src/services/directory_cache.cc tests/directory_index_test.cc
src/services/directory_watch.h src/services/directory_watch.cc src/services/directory_cache.cc
'

private_includes() {
  local header allowed base file
  while read -r header allowed; do
    [ -n "$header" ] || continue
    base=$(basename "$header")
    for file in $(git ls-files 'src/*.h' 'src/*.cc' 'tests/*.h' 'tests/*.cc' 'fuzz/*.h' \
      'fuzz/*.cc' 'bench/*.h' 'bench/*.cc' 'bench/*.c'); do
      grep -qE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]*/)?${base//./\\.}\"" "$file" ||
        continue
      case " $allowed " in
        *" $file "*) ;;
        *) echo "$file includes $header, a private part of the directory cache: use directory_cache.h" ;;
      esac
    done
  done <<<"$private_headers"
}

private_hits=$(private_includes)
if [ -n "$private_hits" ]; then
  echo "$private_hits"
  exit 1
fi
echo "the directory cache's private headers are included only where listed"

# Tarjan's strongly connected components: every component of more than one
# unit is a cycle, printed with the includes that close it.
edges | awk '
  { out[$1, ++out_count[$1]] = $2; units[$1] = 1; units[$2] = 1 }
  function visit(v,    i, w, members, n, m, k) {
    order[v] = low[v] = ++counter
    stack[++top] = v
    on_stack[v] = 1
    for (i = 1; i <= out_count[v]; i++) {
      w = out[v, i]
      if (!(w in order)) {
        visit(w)
        if (low[w] < low[v]) low[v] = low[w]
      } else if (on_stack[w] && order[w] < low[v]) {
        low[v] = order[w]
      }
    }
    if (low[v] != order[v]) return
    n = 0
    do {
      w = stack[top--]
      on_stack[w] = 0
      members[++n] = w
      in_cycle[w] = v
    } while (w != v)
    if (n < 2) return
    ++cycles
    print "include cycle among " n " units:"
    for (m = 1; m <= n; m++)
      for (k = 1; k <= out_count[members[m]]; k++)
        if (in_cycle[out[members[m], k]] == v) print "  " members[m] " -> " out[members[m], k]
  }
  END {
    for (u in units) if (!(u in order)) visit(u)
    if (cycles > 0) exit 1
    print "no include cycle among the units of src/"
  }'
