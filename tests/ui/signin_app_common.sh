# Shared by the whole-application sign-in tests (sourced; run inside
# session.sh): arguments, gnome-keyring, the test services on one loopback
# address, the application's settings and log, and helpers that wait with
# deadlines for log lines and windows and drive the panel, the trust dialog
# and the registration page.
#
#   source signin_app_common.sh PATH-TO-LumoraFennix PATH-TO-lmr-test-identity PATH-TO-lmr-ui-screenshot
set -uo pipefail
app="$(readlink -f "$1")"
identity="$(readlink -f "$2")"
shot="$(readlink -f "$3")"
shots="${LMR_SCREENSHOT_DIR:-$LMR_UI_TEST_ROOT/shots}"
shot_prefix="${shot_prefix:-signin}"  # names of the screenshots and the saved log
mkdir -p "$shots"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
export QTWEBENGINE_DISABLE_SANDBOX=1 QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"
unset https_proxy http_proxy HTTPS_PROXY HTTP_PROXY all_proxy ALL_PROXY

pids=()
cleanup() {
  cp "$engine_log" "$shots/$shot_prefix-engine.log" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
}
trap cleanup EXIT
wait_for() {  # wait_for WHAT SECONDS COMMAND...
  local what=$1 seconds=$2 end=$((SECONDS + $2))
  shift 2
  until "$@" >/dev/null 2>&1; do
    if ((SECONDS >= end)); then
      fail "$what within ${seconds}s"
      return 1
    fi
    sleep 0.2
  done
}

# The keyring (a password, so no prompter is needed).
printf 'lmr-test-password' | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$LMR_UI_TEST_ROOT/keyring.log" 2>&1 &
pids+=($!)
secrets_up() {
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q true
}
wait_for "gnome-keyring up" 20 secrets_up || exit 1

# Both services on one loopback address.
state="$LMR_UI_TEST_ROOT/service"
mkdir -p "$state"
"$identity" --state "$state" --port 0 --port-file "$state/port" >"$LMR_UI_TEST_ROOT/service.log" 2>&1 &
service_pid=$!
pids+=($service_pid)
wait_for "the test service listening" 30 test -s "$state/port" || exit 1
port=$(cat "$state/port")
token=$(cat "$state/token")
admin() {  # admin COMMAND [QUERY] [BODY]
  curl -s --cacert "$state/ca.pem" -H "Authorization: LMR $token" -X POST --data-binary "${3:-}" \
    "https://127.0.0.1:$port/admin/$1${2:+?$2}"
}

settings="$XDG_CONFIG_HOME/Lumora Fennix/settings.conf"
mkdir -p "$(dirname "$settings")"
printf '[General]\neulaAccepted=true\nshouldInstallHelper=false\n' >"$settings"
engine_log="$XDG_STATE_HOME/Lumora Fennix/lumora-fennix.log"

app_pid=""
app_log=""
start_app() {
  app_log="$LMR_UI_TEST_ROOT/$1.log"
  "$app" >"$app_log" 2>&1 &
  app_pid=$!
}
logged() { grep -qF -- "$1" "$app_log" "$engine_log" 2>/dev/null; }
wait_for_log() {  # wait_for_log TEXT [SECONDS]
  if ! wait_for "no line '$1'" "${2:-60}" logged "$1"; then
    cp "$engine_log" "$shots/$shot_prefix-engine.log" 2>/dev/null
    tail -25 "$engine_log" 2>/dev/null | sed 's/^/    /' >&2
    return 1
  fi
}
# --all: the name and the process both (xdotool matches either by default).
window_of() { xdotool search --all --onlyvisible --pid "$app_pid" --name "$1" 2>/dev/null | head -n1; }
wait_for_window() {  # wait_for_window NAME [SECONDS]: prints its id
  local end=$((SECONDS + ${2:-60})) id
  while :; do
    id=$(window_of "$1")
    [[ -n "$id" ]] && { echo "$id"; return 0; }
    ((SECONDS >= end)) && { fail "no window '$1'"; return 1; }
    sleep 0.2
  done
}
# alert_window: a visible alert of the application (titled "Lumora Fennix",
# as the tray item's own window is too, which is icon-sized).
alert_window() {
  local id X Y WIDTH HEIGHT SCREEN WINDOW
  for id in $(xdotool search --all --onlyvisible --pid "$app_pid" --name '^Lumora Fennix$' 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$id")"
    ((WIDTH >= 120)) && { echo "$id"; return 0; }
  done
  return 1
}
wait_for_alert() {  # wait_for_alert [SECONDS]: prints its id
  local end=$((SECONDS + ${1:-60})) id
  until id=$(alert_window); do
    ((SECONDS >= end)) && { fail "no alert window"; return 1; }
    sleep 0.2
  done
  echo "$id"
}
# press_until_gone WINDOW KEY: gives the window the key until it goes.
press_until_gone() {
  local attempt end
  for attempt in 1 2 3 4; do
    xdotool windowactivate --sync "$1" 2>/dev/null || xdotool windowfocus --sync "$1" 2>/dev/null
    xdotool key "$2"
    end=$((SECONDS + 8))
    while ((SECONDS < end)); do
      xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | grep -qx "$1" || return 0
      sleep 0.2
    done
  done
  fail "window $1 stayed after $2"
  return 1
}
geometry() {  # geometry WINDOW: "X Y W H"
  eval "$(xdotool getwindowgeometry --shell "$1")"
  echo "$X $Y $WIDTH $HEIGHT"
}
stop_app() {
  kill -TERM "$app_pid" 2>/dev/null
  local end=$((SECONDS + 30))
  while kill -0 "$app_pid" 2>/dev/null; do
    ((SECONDS >= end)) && { fail "the app did not stop"; kill -KILL "$app_pid"; break; }
    sleep 0.2
  done
  wait "$app_pid" 2>/dev/null
  # The copy is gone but its single-instance lock file stays (it is kept
  # to the process's end); a reused process id (a thread of another test's
  # copy, under load) would make it look held, so it goes with the copy.
  rm -f "$XDG_RUNTIME_DIR/com.corvane.LumoraFennix.lock"
}

# type_into_panel TEXT LOG-LINE: types the address and OK, again while the
# line does not come (a window mapped a moment ago may not take keys yet).
type_into_panel() {
  local attempt
  for attempt in 1 2 3 4; do
    xdotool windowactivate --sync "$panel" 2>/dev/null || xdotool windowfocus --sync "$panel" 2>/dev/null
    xdotool key ctrl+a
    xdotool type --delay 20 "$1"
    xdotool key Return
    local end=$((SECONDS + 15))
    while ((SECONDS < end)); do
      logged "$2" && return 0
      sleep 0.2
    done
  done
  fail "no line '$2' after typing '$1'"
  tail -25 "$engine_log" 2>/dev/null | sed 's/^/    /' >&2
  return 1
}


# continue_trust_dialog HOST: Continue in the trust dialog for HOST.
continue_trust_dialog() {
  local dialog attempt end
  dialog=$(wait_for_window "Certificate problems: $1") || return 1
  for attempt in 1 2 3 4; do
    xdotool windowactivate --sync "$dialog" 2>/dev/null || xdotool windowfocus --sync "$dialog" 2>/dev/null
    xdotool key alt+c
    end=$((SECONDS + 10))
    while ((SECONDS < end)) && [[ -n "$(window_of "Certificate problems: $1")" ]]; do sleep 0.2; done
    [[ -z "$(window_of "Certificate problems: $1")" ]] && return 0
  done
  "$shot" "$shots/$shot_prefix-trust-stuck.png"
  fail "the trust dialog did not close"
  return 1
}

# click_registration_page: the page's one button, until the redirect is caught.
click_registration_page() {
  local browser bx by bw bh attempt end caught
  caught=$(count_log "caught the redirect")
  browser=$(wait_for_window "^acme.localhost$") || return 1
  wait_for_log "-[LumoraAuthController webView:didFinishLoadForFrame:] - loaded https://acme.localhost:$port/VOZA/API/1.0/GET/user/devices/register" 60 || return 1
  read -r bx by bw bh < <(geometry "$browser")
  for attempt in 1 2 3 4; do
    xdotool mousemove $((bx + bw / 2)) $((by + bh / 2)) click 1
    end=$((SECONDS + 15))
    while ((SECONDS < end)); do
      (($(grep -cF "caught the redirect" "$engine_log") > caught)) && return 0
      sleep 0.2
    done
  done
  fail "the redirect was not caught"
  return 1
}

# keyring_item: the stored credentials (empty when there are none).
keyring_item() { secret-tool lookup service com.corvane.LumoraFennix account com.corvane.LumoraFennix 2>/dev/null; }
# count_log TEXT: how many lines of the application's log hold TEXT.
count_log() {
  local n
  n=$(grep -cF -- "$1" "$engine_log" 2>/dev/null)
  echo "${n:-0}"
}
