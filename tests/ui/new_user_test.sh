#!/usr/bin/env bash
# The application as a new user meets it, as a process (run inside
# session.sh): the agreement appears once; declining writes nothing;
# accepting writes eulaAccepted and the autostart entry and runs the relay
# helper's check, which installs through pkexec (a recording pkexec and a
# systemctl that knows no relay come first on PATH); a refused install only
# warns; a second copy says "Lumora Fennix is already running." and quits.
#
#   new_user_test.sh PATH-TO-LumoraFennix
set -uo pipefail
app="$(readlink -f "$1")"
share="$(cd "$(dirname "$app")/../share/lumora-fennix" && pwd)"
bin="$LMR_UI_TEST_ROOT/bin"
mkdir -p "$bin"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A pkexec that records its arguments and answers $PKEXEC_STATUS (default 0).
cat >"$bin/pkexec" <<'SH'
#!/bin/sh
echo "$@" >>"$LMR_UI_TEST_ROOT/pkexec.log"
exit "${PKEXEC_STATUS:-0}"
SH
# A systemctl that shows $SYSTEMCTL_EXECSTART as the relay's program (none by default).
cat >"$bin/systemctl" <<'SH'
#!/bin/sh
if [ -n "${SYSTEMCTL_EXECSTART:-}" ]; then
  echo "ExecStart={ path=$SYSTEMCTL_EXECSTART ; argv[]=$SYSTEMCTL_EXECSTART ; ignore_errors=no }"
else
  echo "ExecStart="
fi
SH
chmod +x "$bin/pkexec" "$bin/systemctl"
export PATH="$bin:$PATH"

settings="$XDG_CONFIG_HOME/Lumora Fennix/settings.conf"
autostart="$XDG_CONFIG_HOME/autostart/com.corvane.LumoraFennix.desktop"
title="Lumora Fennix License Agreement"

app_pid=""
app_log=""
start_app() {  # start_app NAME: the app in the background, its output in NAME.log
  app_log="$LMR_UI_TEST_ROOT/$1.log"
  "$app" >"$app_log" 2>&1 &
  app_pid=$!
}
engine_log="$XDG_STATE_HOME/Lumora Fennix/lumora-fennix.log"
wait_for_log() {  # wait_for_log TEXT [SECONDS]: in the app's output or its log file
  local end=$((SECONDS + ${2:-20}))
  until grep -qF -- "$1" "$app_log" "$engine_log" 2>/dev/null; do
    if ((SECONDS >= end)); then
      fail "no line '$1' within ${2:-20}s; the log:"
      sed 's/^/    /' "$app_log" | tail -20 >&2
      return 1
    fi
    sleep 0.1
  done
}
wait_for_window() {  # wait_for_window NAME [SECONDS]: the app's shown window of that name
  local end=$((SECONDS + ${2:-20})) id
  while :; do
    # --all: the name and the process both (xdotool matches either by default).
    id=$(xdotool search --all --onlyvisible --pid "$app_pid" --name "$1" 2>/dev/null | head -n1)
    if [[ -n "$id" ]]; then
      echo "$id"
      return 0
    fi
    if ((SECONDS >= end)); then
      fail "no window '$1' within ${2:-20}s"
      return 1
    fi
    sleep 0.1
  done
}
wait_for_exit() {  # wait_for_exit PID [SECONDS]: its status, or fails
  local pid=$1 end=$((SECONDS + ${2:-20}))
  while kill -0 "$pid" 2>/dev/null; do
    if ((SECONDS >= end)); then
      fail "process $pid still running after ${2:-20}s"
      kill -KILL "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
      return 1
    fi
    sleep 0.1
  done
  wait "$pid"
}
press() {  # press WINDOW KEYS...
  local w=$1
  shift
  xdotool windowfocus --sync "$w" 2>/dev/null || xdotool windowfocus "$w"
  xdotool key "$@"
}
# A window that was just mapped may not take keys yet: press again until
# the effect shows (or the deadline passes).
press_until() {  # press_until WINDOW KEYS CHECK-COMMAND... (20 s)
  local w=$1 keys=$2 end=$((SECONDS + 20))
  shift 2
  while :; do
    press "$w" $keys 2>/dev/null
    local t=$((SECONDS + 2))
    while ((SECONDS < t)); do
      "$@" && return 0
      sleep 0.1
    done
    if ((SECONDS >= end)); then
      fail "pressing $keys had no effect within 20s"
      return 1
    fi
  done
}
app_gone() { ! kill -0 "$app_pid" 2>/dev/null; }
accepted() { grep -q '^eulaAccepted=true$' "$settings" 2>/dev/null; }

stop_app() {
  kill -TERM "$app_pid" 2>/dev/null
  wait_for_exit "$app_pid" 30
  local status=$?
  [[ $status -eq 0 ]] || fail "the app ended with status $status after SIGTERM"
}

echo "== declining writes nothing"
start_app decline
if w=$(wait_for_window "$title"); then
  press_until "$w" alt+d app_gone
  wait_for_exit "$app_pid" 20
  status=$?
  [[ $status -eq 0 ]] || fail "declining ended with status $status"
fi
[[ ! -e "$settings" ]] || fail "settings written after declining: $(cat "$settings")"
[[ ! -e "$autostart" ]] || fail "autostart entry written after declining"
[[ ! -e "$LMR_UI_TEST_ROOT/pkexec.log" ]] || fail "pkexec ran after declining"

echo "== accepting writes eulaAccepted and the autostart entry and installs the relay helper"
start_app accept
if w=$(wait_for_window "$title"); then
  press_until "$w" alt+a accepted
  wait_for_log "Starting lumora authentication process"
  grep -q '^eulaAccepted=true$' "$settings" 2>/dev/null || fail "no eulaAccepted=true in $settings"
  [[ -f "$autostart" ]] || fail "no autostart entry"
  grep -qxF "Exec=$app" "$autostart" || fail "autostart Exec line: $(grep Exec= "$autostart")"
  grep -qxF "$share/install-relay-helper.sh $share/evtrelayd" "$LMR_UI_TEST_ROOT/pkexec.log" 2>/dev/null ||
    fail "pkexec was not asked to install the shipped relay: $(cat "$LMR_UI_TEST_ROOT/pkexec.log" 2>/dev/null)"
  grep -qF "Failed to copy job dictionary for job evtrelayd.service." "$app_log" || fail "the relay check did not run"
  stop_app
fi

echo "== the agreement appears once; an installed relay of the same version is left alone"
rm -f "$LMR_UI_TEST_ROOT/pkexec.log"
export SYSTEMCTL_EXECSTART="$share/evtrelayd"
start_app again
wait_for_log "Skipped installing privileged helper."
wait_for_log "Starting lumora authentication process"
[[ -z "$(xdotool search --onlyvisible --name "$title" 2>/dev/null)" ]] || fail "the agreement was shown a second time"
[[ ! -e "$LMR_UI_TEST_ROOT/pkexec.log" ]] || fail "pkexec ran although the relay is up to date"
first_pid=$app_pid
first_log=$app_log

echo "== a second copy says so and quits"
start_app second
wait_for_log "Alert: Lumora Fennix is already running. This instance will now quit."
if w=$(wait_for_window "^Lumora Fennix$"); then
  press_until "$w" Return app_gone
  wait_for_exit "$app_pid" 20
  status=$?
  [[ $status -eq 0 ]] || fail "the second copy ended with status $status"
fi
kill -0 "$first_pid" 2>/dev/null || fail "the first copy is gone"
app_pid=$first_pid
app_log=$first_log
stop_app

echo "== a refused install only warns; sign-in goes on"
unset SYSTEMCTL_EXECSTART
export PKEXEC_STATUS=126
start_app refused
wait_for_log "Not authorized to bless privileged helper! Error 126."
wait_for_log "Warning: Lumora Fennix could not install its file-system event helper."
wait_for_log "Starting lumora authentication process"
grep -qF "Initialization failure." "$app_log" && fail "a refused install ended in the initialization failure"
kill -0 "$app_pid" 2>/dev/null || fail "the app quit after a refused install"
stop_app

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all new-user checks passed"
