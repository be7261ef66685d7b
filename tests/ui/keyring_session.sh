#!/usr/bin/env bash
# Runs a command with a real Secret Service: a fresh HOME and XDG folders, its
# own D-Bus session (dbus-run-session) and gnome-keyring's secrets component
# unlocked with a password (an empty one would ask a prompter). Everything
# started here stops when the command ends; its status is the script's.
#
#   keyring_session.sh COMMAND [ARGS...]
set -euo pipefail

if [[ "${1:-}" == "--inner" ]]; then
  shift
  printf 'lmr-test-password' | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$LMR_KEYRING_ROOT/keyring.log" 2>&1 &
  keyring_pid=$!
  trap 'kill "$keyring_pid" 2>/dev/null || true; wait "$keyring_pid" 2>/dev/null || true' EXIT
  end=$((SECONDS + 20))
  until dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
    if ((SECONDS >= end)) || ! kill -0 "$keyring_pid" 2>/dev/null; then
      echo "keyring_session.sh: gnome-keyring did not come up within 20s" >&2
      cat "$LMR_KEYRING_ROOT/keyring.log" >&2 || true
      exit 1
    fi
    sleep 0.1
  done
  status=0
  "$@" || status=$?
  exit "$status"
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/lmr-keyring.XXXXXX")
trap 'rm -rf "$root"' EXIT
export LMR_KEYRING_ROOT="$root"
export HOME="$root/home" LMR_UI_TEST_HOME="$root/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache" \
  XDG_STATE_HOME="$HOME/.local/state" XDG_RUNTIME_DIR="$root/run"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
status=0
dbus-run-session -- bash "${BASH_SOURCE[0]}" --inner "$@" || status=$?
exit "$status"
