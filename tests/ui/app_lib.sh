# Helpers for the whole-application tests (sourced by a script that runs
# inside session.sh): gnome-keyring unlocked with a test password, the test
# identity and sync service on a free port, the application started and
# stopped as a process, its windows found by name, keys and clicks sent as a
# person would, the panel, the trust dialog and the registration page of a
# sign-in, waits with deadlines for log lines and windows, screenshots saved
# under LMR_SCREENSHOT_DIR.
#
# The sourcing script sets `prefix` (the screenshots' and the saved log's
# name prefix) before sourcing, and the programs either as the arguments of
# app_lib_start (APP IDENTITY SHOT) or itself as `app`, `identity` and `shot`.

shots="${LMR_SCREENSHOT_DIR:-$LMR_UI_TEST_ROOT/shots}"
mkdir -p "$shots"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
export QTWEBENGINE_DISABLE_SANDBOX=1 QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"
unset https_proxy http_proxy HTTPS_PROXY HTTP_PROXY all_proxy ALL_PROXY

pids=()
app_pid=""
app_log=""
settings="$XDG_CONFIG_HOME/Lumora Fennix/settings.conf"
engine_log="$XDG_STATE_HOME/Lumora Fennix/lumora-fennix.log"

app_lib_cleanup() {
  cp "$engine_log" "$shots/$prefix-engine.log" 2>/dev/null
  [[ -n "$app_pid" ]] && kill -KILL "$app_pid" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
}
trap app_lib_cleanup EXIT

wait_for() {  # wait_for WHAT SECONDS COMMAND...: retries until it succeeds, else fails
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
# within SECONDS CHECK: CHECK (a command line) succeeds within SECONDS, quietly.
within() {
  local end=$((SECONDS + $1))
  while ((SECONDS < end)); do
    eval "$2" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

logged() { grep -qF -- "$1" "$app_log" "$engine_log" 2>/dev/null; }
log_count() { cat "$app_log" "$engine_log" 2>/dev/null | grep -cF -- "$1"; }
wait_for_log() {  # wait_for_log TEXT [SECONDS]
  if ! wait_for "no line '$1'" "${2:-60}" logged "$1"; then
    cp "$engine_log" "$shots/$prefix-engine.log" 2>/dev/null
    tail -25 "$engine_log" 2>/dev/null | sed 's/^/    /' >&2
    return 1
  fi
}
# wait_for_more TEXT COUNT [SECONDS]: more than COUNT lines holding TEXT.
more_than() { (($(log_count "$1") > $2)); }
wait_for_more() {
  if ! wait_for "no new line '$1'" "${3:-60}" more_than "$1" "$2"; then
    tail -25 "$engine_log" 2>/dev/null | sed 's/^/    /' >&2
    return 1
  fi
}

# windows_of NAME [MIN-WIDTH]: the application's shown windows whose name
# matches NAME (all of them when NAME is empty), one id a line; with
# MIN-WIDTH only those at least that wide (an alert is titled "Lumora
# Fennix" as the icon-sized tray item is too).
windows_of() {
  local id x y w h by=(--onlyvisible --pid "$app_pid")
  # --all: xdotool matches any one condition unless told otherwise.
  [[ -n "$1" ]] && by=(--all "${by[@]}" --name "$1")
  for id in $(xdotool search "${by[@]}" 2>/dev/null); do
    if [[ -n "${2:-}" ]]; then
      read -r x y w h < <(geometry "$id") || continue
      ((w >= $2)) || continue
    fi
    echo "$id"
  done
}
window_of() {  # window_of NAME [MIN-WIDTH]: the first one; fails when there is none
  local id
  for id in $(windows_of "$@"); do
    echo "$id"
    return 0
  done
  return 1
}
wait_for_window() {  # wait_for_window NAME [SECONDS] [MIN-WIDTH]: prints its id
  local end=$((SECONDS + ${2:-60})) id
  while :; do
    id=$(window_of "$1" "${3:-}") && { echo "$id"; return 0; }
    ((SECONDS >= end)) && { fail "no window '$1'"; return 1; }
    sleep 0.2
  done
}
no_window() { [[ -z "$(window_of "$1")" ]]; }
window_gone() { ! windows_of "" | grep -qx "$1"; }  # window_gone ID
geometry() {  # geometry WINDOW: "X Y W H"
  eval "$(xdotool getwindowgeometry --shell "$1")"
  echo "$X $Y $WIDTH $HEIGHT"
}
focus() { xdotool windowactivate --sync "$1" 2>/dev/null || xdotool windowfocus --sync "$1" 2>/dev/null; }
picture() {  # picture NAME [WINDOW]: the screen (or the window's part of it) after it painted
  sleep 0.5
  if [[ -n "${2:-}" ]]; then
    local x y w h
    read -r x y w h < <(geometry "$2")
    "$shot" "$shots/$prefix-$1.png" "$x" "$y" "$w" "$h"
  else
    "$shot" "$shots/$prefix-$1.png"
  fi
}

# press_keys WINDOW CHECK KEYS...: focuses the window and sends the keys,
# again while CHECK (a command) does not succeed within 10 s (a window
# mapped a moment ago may not take keys yet).
press_keys() {
  local window=$1 check=$2 attempt
  shift 2
  for attempt in 1 2 3 4; do
    focus "$window"
    xdotool key --delay 60 "$@"
    within 10 "$check" && return 0
  done
  fail "keys '$*' had no effect ($check)"
  picture "failed-keys-$SECONDS"
  return 1
}
# click_at WINDOW DX DY CHECK: a click at that place of the window (negative
# offsets count from its right or bottom edge), again until CHECK succeeds.
click_at() {
  local window=$1 dx=$2 dy=$3 check=$4 attempt x y w h
  for attempt in 1 2 3 4; do
    read -r x y w h < <(geometry "$window") || break
    ((dx < 0)) && dx=$((w + dx))
    ((dy < 0)) && dy=$((h + dy))
    xdotool mousemove $((x + dx)) $((y + dy)) sleep 0.3 click 1
    within 10 "$check" && return 0
  done
  fail "a click at $dx,$dy had no effect ($check)"
  picture "failed-click-$SECONDS"
  return 1
}
# answer_alert ALERT CHECK [N]: Return for its default button; when that has
# no effect, a click on its Nth button from the right (0, the last), each 80
# pixels wide, 6 apart, 11 from the edges.
answer_alert() {
  local alert=$1 check=$2 n=${3:-0}
  [[ -n "$alert" ]] || { fail "no alert to answer ($check)"; return 1; }
  focus "$alert"
  xdotool key Return
  within 8 "$check" && return 0
  click_at "$alert" $((-51 - 86 * n)) -23 "$check"
}
# dialog_button DIALOG N CHECK: the Nth button from the right (0: the last)
# of the sync-folder dialog's row, each 80 pixels wide, 6 apart.
dialog_button() { click_at "$1" $((-61 - 86 * $2)) -32 "$3"; }
# choose_in_panel PANEL PATH CHECK: types the path into Qt's folder panel and confirms it.
choose_in_panel() {
  local panel=$1 path=$2 check=$3 attempt
  for attempt in 1 2 3 4; do
    focus "$panel"
    xdotool key ctrl+a BackSpace
    xdotool type --delay 15 "$path"
    focus "$panel"
    xdotool key Return
    within 10 "$check" && return 0
  done
  fail "the panel did not take '$path' ($check)"
  return 1
}

start_app() {  # start_app NAME: the app in the background, its output in NAME.log
  app_log="$LMR_UI_TEST_ROOT/$1.log"
  "$app" >"$app_log" 2>&1 &
  app_pid=$!
}
# Running, and not only waiting to be reaped.
app_running() { [[ -n "$app_pid" ]] && ps -o stat= -p "$app_pid" 2>/dev/null | grep -qv '^Z'; }
wait_for_exit() {  # wait_for_exit [SECONDS]: the app ended by itself
  local end=$((SECONDS + ${1:-30}))
  while app_running; do
    if ((SECONDS >= end)); then
      fail "the app did not end within ${1:-30}s"
      kill -KILL "$app_pid" 2>/dev/null
      break
    fi
    sleep 0.2
  done
  wait "$app_pid" 2>/dev/null
  app_pid=""
  # The copy is gone but its single-instance lock file stays (it is kept
  # to the process's end); a reused process id (a thread of another test's
  # copy, under load) would make it look held, so it goes with the copy.
  rm -f "$XDG_RUNTIME_DIR/com.corvane.LumoraFennix.lock"
}
stop_app() {
  [[ -z "$app_pid" ]] && return
  kill -TERM "$app_pid" 2>/dev/null
  wait_for_exit 30
}

# app_lib_start [APP IDENTITY SHOT]: the keyring (a password, so no prompter
# is needed), both services on one loopback address, the settings of a user
# who accepted the agreement.
app_lib_start() {
  if (($# == 3)); then
    app="$(readlink -f "$1")" identity="$(readlink -f "$2")" shot="$(readlink -f "$3")"
  fi
  printf 'lmr-test-password' | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$LMR_UI_TEST_ROOT/keyring.log" 2>&1 &
  pids+=($!)
  secrets_up() {
    dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q true
  }
  wait_for "gnome-keyring up" 20 secrets_up || exit 1
  state="$LMR_UI_TEST_ROOT/service"
  mkdir -p "$state"
  "$identity" --state "$state" --port 0 --port-file "$state/port" >"$LMR_UI_TEST_ROOT/service.log" 2>&1 &
  pids+=($!)
  wait_for "the test service listening" 30 test -s "$state/port" || exit 1
  port=$(cat "$state/port")
  token=$(cat "$state/token")
  mkdir -p "$(dirname "$settings")"
  printf '[General]\neulaAccepted=true\nshouldInstallHelper=false\n' >"$settings"
}
admin() {  # admin COMMAND [QUERY] [BODY]
  curl -s --cacert "$state/ca.pem" -H "Authorization: LMR $token" -X POST --data-binary "${3:-}" \
    "https://127.0.0.1:$port/admin/$1${2:+?$2}"
}
on_service() { admin item "path=$1" | grep -q '"exists":true'; }
# keyring_item: the stored credentials (empty, and failing, when there are none).
keyring_item() { secret-tool lookup service com.corvane.LumoraFennix account com.corvane.LumoraFennix 2>/dev/null; }
no_keyring_item() { ! keyring_item >/dev/null; }

# type_into_panel PANEL TEXT LINE: types the address into the server-address
# panel and OK, again while no new LINE comes (a window mapped a moment ago
# may not take keys yet).
type_into_panel() {
  local panel=$1 text=$2 line=$3 attempt before
  before=$(log_count "$line")
  for attempt in 1 2 3 4; do
    focus "$panel"
    xdotool key ctrl+a
    xdotool type --delay 20 "$text"
    xdotool key Return
    within 15 "more_than $(printf %q "$line") $before" && return 0
  done
  fail "no line '$line' after typing '$text'"
  tail -25 "$engine_log" 2>/dev/null | sed 's/^/    /' >&2
  return 1
}
# continue_trust CHECK [SECONDS]: Continue in the service's trust dialog, and
# in every one that comes after it (the sign-in window's page may ask for
# itself), until CHECK succeeds (default: the dialog gone, within 40 s).
continue_trust() {
  local name="Certificate problems: acme.localhost"
  local check=${1:-"no_window '$name'"} seconds=${2:-40} dialog end
  wait_for_window "$name" >/dev/null || return 1
  end=$((SECONDS + seconds))
  until eval "$check" >/dev/null 2>&1; do
    if ((SECONDS >= end)); then
      fail "the trust dialog: no $check within ${seconds}s"
      picture "failed-trust"
      return 1
    fi
    if dialog=$(window_of "$name"); then
      focus "$dialog"
      xdotool key alt+c
      within 5 "window_gone $dialog"
    else
      sleep 0.2
    fi
  done
}
# click_registration_page: the page's one button, until the redirect is caught.
click_registration_page() {
  local browser bx by bw bh attempt caught
  caught=$(log_count "caught the redirect")
  browser=$(wait_for_window "^acme.localhost$") || return 1
  wait_for_log "-[LumoraAuthController webView:didFinishLoadForFrame:] - loaded https://acme.localhost:$port/VOZA/API/1.0/GET/user/devices/register" 60 || return 1
  sleep 1
  read -r bx by bw bh < <(geometry "$browser")
  for attempt in 1 2 3 4; do
    xdotool mousemove $((bx + bw / 2)) $((by + bh / 2)) click 1
    within 15 "more_than 'caught the redirect' $caught" && return 0
  done
  fail "the redirect was not caught"
  return 1
}

# sign_in: a new user's sign-in in the running app: the address typed into
# the panel, the service's certificate trusted, the registration page's
# button clicked; ends when the engine has signed in.
sign_in() {
  local logins loaded_n panel end x y
  # Each step's line is counted: an earlier sign-in left the same lines.
  local loaded="-[LumoraAuthController webView:didFinishLoadForFrame:] - loaded https://acme.localhost:$port/VOZA/API/1.0/GET/user/devices/register"
  logins=$(log_count "logged in with lumora user name 'alice'")
  loaded_n=$(log_count "$loaded")
  # The panel opens by itself at the first start; later (after an unlink)
  # a click on the tray item opens it.
  end=$((SECONDS + 60))
  until panel=$(window_of "^Lumora Fennix server$"); do
    if ((SECONDS >= end)); then
      fail "no server-address panel within 60s"
      return 1
    fi
    sleep 0.2
    if ((SECONDS + 50 >= end)) && no_window "^Lumora Fennix server$"; then
      read -r x y < <(tray_item_position) && xdotool mousemove "$x" "$y" click 1
      sleep 2
    fi
  done
  type_into_panel "$panel" "acme.localhost:$port" "User provided Lumora URI: https://acme.localhost:$port" || return 1
  # The certificate is trusted in every dialog that asks until the page has loaded.
  continue_trust "more_than '$loaded' $loaded_n" 90 || return 1
  click_registration_page || return 1
  wait_for_more "logged in with lumora user name 'alice'" "$logins" 60
}

# The status menu: a click on the tray item opens it; the item is chosen
# with the arrow keys (KEY, Up or Down, N times, then Return; disabled items
# are passed over) until CHECK succeeds. From the bottom: Up 1 quits, Up 2
# opens the preferences. From the top, while files did not sync: Down 1 is
# the status line ("N files did not sync..."), then "Open Lumora Fennix
# Folder", "Sync Now", "Sync Status..." (when the setting syncStatusWindow
# shows it) and "Transfer Errors...".
tray_item_position() {  # prints "X Y", the middle of the application's tray icon
  local w x y wd h
  for w in $(windows_of ""); do
    read -r x y wd h < <(geometry "$w")
    if ((wd <= 64 && h <= 64 && y < 40)); then  # in the tray host at the top
      echo "$((x + wd / 2)) $((y + h / 2))"
      return 0
    fi
  done
  return 1
}
menu_window() {  # the open status menu: a visible window of the app below the tray, taller than 100 px
  local w x y wd h
  for w in $(windows_of ""); do
    read -r x y wd h < <(geometry "$w") || continue
    if ((h > 100 && wd < 400 && y < 60)); then
      echo "$w"
      return 0
    fi
  done
  return 1
}
menu_item() {  # menu_item KEY N CHECK
  local key=$1 n=$2 check=$3 attempt keys=() i x y
  for ((i = 0; i < n; i++)); do keys+=("$key"); done
  # A copy started a moment ago may not have its item in the tray host yet.
  within 20 tray_item_position && read -r x y < <(tray_item_position) || { fail "no tray icon within 20s"; return 1; }
  for attempt in 1 2 3 4; do
    xdotool mousemove "$x" "$y" click 1
    within 10 menu_window
    sleep 0.5
    xdotool key --delay 100 "${keys[@]}" Return
    within 10 "$check" && return 0
    menu_window >/dev/null && xdotool key Escape
  done
  fail "menu item $key $n had no effect ($check)"
  picture "failed-menu-$SECONDS"
  return 1
}
