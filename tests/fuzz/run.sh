#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time each and fails on any finding.
#   tests/fuzz/run.sh BUILD_DIR [SECONDS]
# Each target starts from a copy of its checked-in corpus (new inputs stay under BUILD_DIR);
# a finding is written to BUILD_DIR/fuzz-findings/<target>/ and should be fixed at its cause
# and then added to tests/fuzz/corpus/<target>/, which `make test` replays.
set -uo pipefail
build="${1:?usage: run.sh BUILD_DIR [SECONDS]}"
seconds="${2:-60}"
here="$(cd "$(dirname "$0")" && pwd)"
work="$build/fuzz-work"
findings="$build/fuzz-findings"
rm -rf "$findings"
mkdir -p "$work" "$findings"
status=0
summary=()
for exe in "$build"/tests/fuzz/fuzz_*; do
  [ -x "$exe" ] || continue
  name="${exe##*/fuzz_}"
  corpus="$work/$name"
  mkdir -p "$corpus" "$findings/$name"
  cp -n "$here/corpus/$name"/* "$corpus/" 2>/dev/null || true
  log="$work/$name.log"
  echo "== fuzz $name for ${seconds}s"
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
         -artifact_prefix="$findings/$name/" "$corpus" >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  found=$(ls "$findings/$name" | wc -l)
  summary+=("$name execs=${execs:-0} exec_per_s=${rate:-0} cov=${cov:-0} ft=${ft:-0} findings=$found")
  if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ]; then
    status=1
    echo "!! $name: finding (exit $rc); see $log and $findings/$name/"
    tail -30 "$log"
  fi
done
echo "== summary"
printf '%s\n' "${summary[@]}"
exit $status
