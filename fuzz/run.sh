#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, all at once, each on a working
# corpus in the build directory seeded from fuzz/corpus/<target> (the seeds in
# the repository are only read). Crashes land in <build>/artifacts/.
# Usage: fuzz/run.sh <directory of the built targets> [seconds per target]
set -u
cd "$(dirname "$0")/.."
bin=$(cd "$1" && pwd)
seconds=${2:-30}
work="$bin/runs"
mkdir -p "$work/artifacts" "$work/logs"

# target:longest input in bytes
targets=(
  "read_record:20000"
  "write_record:4800"
  "ticket_conversion:8192"
  "accept_text:4096"
  "screen_filter:4096"
  "prepare_ticket:8192"
)

pids=()
for entry in "${targets[@]}"; do
  name=${entry%%:*}
  max_len=${entry#*:}
  mkdir -p "$work/corpus/$name"
  "$bin/${name}_fuzz" "$work/corpus/$name" "$PWD/fuzz/corpus/$name" \
    -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/$name-" \
    >"$work/logs/$name.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  name=${targets[$i]%%:*}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/logs/$name.log")
    echo "fuzz $name: ${seconds}s, ${runs:-?} inputs, no failure"
  else
    failed=1
    echo "fuzz $name: FAILED (log: $work/logs/$name.log)" >&2
    grep -E "property failed|ERROR:|SUMMARY:|Test unit written" "$work/logs/$name.log" >&2
  fi
done
exit $failed
