#!/bin/sh
# Runs the real-keyring tests of the Gmail suite (RealKeyring.*) in two private sessions
# (tests/support/private_keyring): the "absent" phase with no keyring daemon on its bus, then the "ready"
# phase with a throwaway keyring unlocked.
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

cat "$work/absent.log" "$work/ready.log"
# Every real-keyring test ran in one of the phases: none may have been skipped in both.
ran=$(grep -c '^\[       OK \] RealKeyring\.' "$work/absent.log" "$work/ready.log" | awk -F: '{s += $2} END {print s}')
total=$(grep -c '^\[ RUN      \] RealKeyring\.' "$work/ready.log")
[ "$ran" -eq "$total" ] && [ "$total" -gt 0 ] || { echo "real-keyring tests did not all run"; exit 1; }
