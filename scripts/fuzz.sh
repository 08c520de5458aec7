#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time and prints, per
# target, the executions and the findings. New inputs go to a working corpus
# in the build directory (the seeds in fuzz/corpus stay as they are); crashing
# inputs are kept in BUILD/fuzz-findings/<target>/.
#
#   scripts/fuzz.sh [BUILD]        FUZZ_SECONDS=60 per target by default
set -uo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-60}
TARGETS=${FUZZ_TARGETS:-$(ls fuzz/corpus)}

summary=()
failed=0
bad=0
for target in $TARGETS; do
  program=$BUILD/fuzz/fuzz_$target
  work=$BUILD/fuzz-corpus/$target
  findings=$BUILD/fuzz-findings/$target
  log=$BUILD/fuzz-logs/$target.log
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  echo "== $target: ${SECONDS_EACH}s"
  # The library and the demo server log every call on standard error; it is
  # closed for the target (-close_fd_mask=2), libFuzzer still reports. Inputs
  # are a few KB, so one allocation above 256 MB is a believed lie: a finding.
  LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
  "$program" -max_total_time="$SECONDS_EACH" -timeout=30 -rss_limit_mb=2048 -malloc_limit_mb=256 \
    -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$work" "fuzz/corpus/$target" >"$log" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  found=$(find "$findings" -type f | wc -l)
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    failed=1
    bad=$((bad + 1))
    tail -40 "$log"
  fi
  summary+=("$(printf '%-16s %12s executions  %3s findings  (exit %s)' \
    "$target" "${runs:-?}" "$found" "$status")")
done

echo
echo "Fuzzing, ${SECONDS_EACH}s per target:"
printf '  %s\n' "${summary[@]}"
echo "fuzz: $((${#summary[@]} - bad)) passed, $bad failed"
exit $failed
