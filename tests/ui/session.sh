#!/usr/bin/env bash
# Runs one interface test the way it runs on a fresh machine: its own X
# display (Xvfb on a free display number), its own D-Bus session, a
# notification daemon (dunst, read back with `dunstctl history`) and a tray
# host (trayer), with a fresh HOME and XDG folders. Everything started here
# is stopped when the command ends; the command's status is the script's.
#
#   session.sh COMMAND [ARGS...]
#
# The command finds LMR_UI_TEST_HOME (the fresh home) and may save files
# under LMR_SCREENSHOT_DIR (given by the caller).
set -euo pipefail

deadline_wait() {  # deadline_wait SECONDS WHAT COMMAND...: retries until it succeeds
  local seconds=$1 what=$2
  shift 2
  local end=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    if ((SECONDS >= end)); then
      echo "session.sh: $what did not come up within ${seconds}s" >&2
      return 1
    fi
    sleep 0.1
  done
}

if [[ "${1:-}" == "--inner" ]]; then
  # Inside the D-Bus session: the notification daemon and the tray host.
  shift
  dunst -config /dev/null >"$LMR_UI_TEST_ROOT/dunst.log" 2>&1 &
  dunst_pid=$!
  trayer --edge top --align right --widthtype pixel --width 96 --heighttype pixel --height 32 \
    --transparent false --tint 0xffffff --SetDockType true --expand false \
    >"$LMR_UI_TEST_ROOT/trayer.log" 2>&1 &
  trayer_pid=$!
  stop_inner() {
    kill "$trayer_pid" "$dunst_pid" 2>/dev/null || true
    wait "$trayer_pid" "$dunst_pid" 2>/dev/null || true
  }
  trap stop_inner EXIT
  notifications_owned() {
    dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications | grep -q true
  }
  if ! deadline_wait 20 "dunst" notifications_owned; then
    cat "$LMR_UI_TEST_ROOT/dunst.log" >&2 || true
    exit 1
  fi
  if ! deadline_wait 20 "trayer" xdotool search --classname trayer; then
    cat "$LMR_UI_TEST_ROOT/trayer.log" >&2 || true
    exit 1
  fi
  status=0
  "$@" || status=$?
  exit "$status"
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/lmr-ui-test.XXXXXX")
export LMR_UI_TEST_ROOT="$root"
export HOME="$root/home"
export LMR_UI_TEST_HOME="$HOME"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" \
  XDG_CACHE_HOME="$HOME/.cache" XDG_STATE_HOME="$HOME/.local/state" XDG_RUNTIME_DIR="$root/run"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY QT_QPA_PLATFORM SESSION_MANAGER
export QT_QPA_PLATFORM=xcb

xvfb_pid=""
cleanup() {
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$root"
}
trap cleanup EXIT

# -displayfd: Xvfb picks a free display number and writes it to fd 3.
exec 3>"$root/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset >"$root/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
end=$((SECONDS + 20))
until [[ -s "$root/display" ]]; do
  if ((SECONDS >= end)) || ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "session.sh: Xvfb did not start" >&2
    cat "$root/xvfb.log" >&2 || true
    exit 1
  fi
  sleep 0.1
done
export DISPLAY=":$(head -n1 "$root/display")"

status=0
dbus-run-session -- bash "${BASH_SOURCE[0]}" --inner "$@" || status=$?
if ((status != 0)); then
  # A failed run tells whether the display itself went away under it.
  if kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "session.sh: the X server was still running" >&2
  else
    echo "session.sh: the X server had stopped; its log:" >&2
    tail -n 20 "$root/xvfb.log" >&2 || true
  fi
fi
exit "$status"
