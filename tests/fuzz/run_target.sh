#!/usr/bin/env bash
# Runs one fuzz target for a bounded time from its committed seeds: run_target.sh PROGRAM SEEDS SECONDS.
# New inputs go to a scratch folder (the committed seeds are never changed). Any crash, leak, timeout or
# broken property fails the run, and the failing input is printed (base64) so it survives the log.
set -uo pipefail
program="$1" seeds="$2" seconds="$3"
work="$(mktemp -d "${TMPDIR:-/tmp}/tolva-fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts"
"$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds" 2>"$work/log"
status=$?
tail -n 40 "$work/log"
found=0
for input in "$work"/artifacts/*; do
  [ -e "$input" ] || continue
  found=1
  echo "failing input $(basename "$input") ($(stat -c %s "$input") bytes), base64:"
  base64 -w 76 "$input"
done
if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
  echo "fuzz target $(basename "$program") failed (exit $status)"
  exit 1
fi
