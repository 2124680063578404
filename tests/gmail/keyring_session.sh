#!/bin/sh
# Runs the real-keyring tests of the Gmail suite (RealKeyring.*) in private sessions
# (tests/support/private_keyring): the "absent" phase with no keyring daemon on its bus, the "ready" phase
# with a throwaway keyring unlocked, and last, in a ready session of its own, the one test that ends its
# session's bus.
# Usage: keyring_session.sh TEST_BINARY
set -eu
binary=$1
session="$(dirname "$0")/../support/private_keyring"
work=$(mktemp -d "${TMPDIR:-/tmp}/tolva-keyring-logs-XXXXXX")
trap 'rm -rf "$work"' EXIT

"$session" --no-keyring "$binary" --gtest_filter="RealKeyring.*" >"$work/absent.log" 2>&1 ||
  { cat "$work/absent.log"; exit 1; }
"$session" "$binary" --gtest_filter="RealKeyring.*" >"$work/ready.log" 2>&1 ||
  { cat "$work/ready.log"; exit 1; }
TOLVA_TEST_KEYRING_BUS_ENDS=1 "$session" "$binary" --gtest_filter="RealKeyring.ABusThatGoesAway*" \
  >"$work/bus_ends.log" 2>&1 || { cat "$work/bus_ends.log"; exit 1; }

cat "$work/absent.log" "$work/ready.log" "$work/bus_ends.log"
# Every real-keyring test ran in one of the phases: none may have been skipped in all.
ran=$(grep -c '^\[       OK \] RealKeyring\.' "$work/absent.log" "$work/ready.log" "$work/bus_ends.log" |
  awk -F: '{s += $2} END {print s}')
total=$(grep -c '^\[ RUN      \] RealKeyring\.' "$work/ready.log")
[ "$ran" -eq "$total" ] && [ "$total" -gt 0 ] || { echo "real-keyring tests did not all run"; exit 1; }
