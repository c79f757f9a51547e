#!/usr/bin/env bash
# Lists the include cycles among the units of src/ and fails when there is
# one. A unit is a header and its source file (src/services/text_file.h and
# text_file.cc); it depends on every unit whose header either file includes.
# Headers of include/ (the shared records) and the system's are no units.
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
