#!/bin/sh
# Runs the real-keyring tests of the Gmail suite (RealKeyring.*) inside a private session:
#   1. a throwaway HOME and XDG folders, so nothing reaches the real user's keyring;
#   2. a private D-Bus session bus whose configuration has no service activation, so asking for the
#      Secret Service never starts a second keyring daemon that would write into the real HOME; its
#      socket lies in the throwaway runtime folder;
#   3. with no keyring daemon on that bus: the "absent" phase;
#   4. gnome-keyring-daemon started on that bus with a throwaway keyring unlocked from standard input,
#      waited for through `gdbus wait` (bounded): the "ready" phase.
# Usage: keyring_session.sh TEST_BINARY
set -eu
binary=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/tolva-keyring-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/home" "$work/runtime"
mkdir -p "$work/home/.local/share" "$work/home/.local/state" "$work/home/.config" "$work/home/.cache"
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export XDG_STATE_HOME="$work/home/.local/state" XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL || true

dbus-run-session --config-file="$(dirname "$0")/../support/session-bus.conf" -- sh -eu -c '
  binary=$1 work=$2
  TOLVA_TEST_KEYRING_SESSION=absent "$binary" --gtest_filter="RealKeyring.*" >"$work/absent.log" 2>&1 ||
    { cat "$work/absent.log"; exit 1; }
  printf "%s" "throwaway-keyring-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  gdbus wait --session --timeout 30 org.freedesktop.secrets
  TOLVA_TEST_KEYRING_SESSION=ready "$binary" --gtest_filter="RealKeyring.*" >"$work/ready.log" 2>&1 ||
    { cat "$work/ready.log"; exit 1; }
' keyring-session "$binary" "$work" 2>"$work/bus.log" || { cat "$work/bus.log"; exit 1; }

cat "$work/absent.log" "$work/ready.log"
# Every real-keyring test ran in one of the phases: none may have been skipped in both.
ran=$(grep -c '^\[       OK \] RealKeyring\.' "$work/absent.log" "$work/ready.log" | awk -F: '{s += $2} END {print s}')
total=$(grep -c '^\[ RUN      \] RealKeyring\.' "$work/ready.log")
[ "$ran" -eq "$total" ] && [ "$total" -gt 0 ] || { echo "real-keyring tests did not all run"; exit 1; }
