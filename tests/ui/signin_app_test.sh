#!/usr/bin/env bash
# The application signs in as a new user would (run inside session.sh, which
# gives the display, the session bus, dunst and the tray host; app_lib.sh
# adds gnome-keyring and the test services): the server-address panel by the
# tray item, the address typed as "acme.localhost:<port>" and stored with
# https, the trust dialog for the service's certificate, the registration
# page, its redirect caught, the credentials stored in the keyring, and the
# engine signed in to the sync service on the same address (APP_STATE 2,
# the sync folder made). A restart then signs in silently. Screenshots go to
# LMR_SCREENSHOT_DIR and are checked by geometry, labels and the URL.
#
# Then: a refused session is refreshed; a refresh answered 503 shows the
# failure alert and keeps the keyring item; a refused refresh (400) removes
# it and the thumbprints and opens the registration page again.
#
#   signin_app_test.sh PATH-TO-LumoraFennix PATH-TO-lmr-test-identity PATH-TO-lmr-ui-screenshot
set -uo pipefail
prefix=signin
source "$(dirname "${BASH_SOURCE[0]}")/app_lib.sh"
app_lib_start "$@"

echo "== a new user: the panel by the tray item"
start_app first
wait_for_log "-[PanelController openPanel] - panel at" || exit 1
panel=$(wait_for_window "Lumora Fennix server") || exit 1
picture 1-panel
line=$(grep -hF -- "-[PanelController openPanel] - panel at" "$engine_log" | tail -n1)
read -r px py pw ph < <(geometry "$panel")
if [[ $line =~ panel\ at\ (-?[0-9]+),(-?[0-9]+)\ ([0-9]+)x([0-9]+)\ for\ the\ item\ at\ (-?[0-9]+),(-?[0-9]+)\ ([0-9]+)x([0-9]+) ]]; then
  ix=${BASH_REMATCH[5]} iy=${BASH_REMATCH[6]} iw=${BASH_REMATCH[7]} ih=${BASH_REMATCH[8]}
  echo "panel $px,$py ${pw}x$ph; tray item $ix,$iy ${iw}x$ih"
  # The tray host is at the top right: below the item, right-aligned with it.
  ((py >= iy + ih - 2 && py <= iy + ih + 30)) || fail "the panel's top $py is not at the item's bottom $((iy + ih))"
  ((px + pw >= ix + iw - 2 && px + pw <= ix + iw + 2)) ||
    fail "the panel's right edge $((px + pw)) is not the item's $((ix + iw))"
  ((iw > 1)) || echo "note: the tray gave no item rectangle; the pointer stood in"
else
  fail "no panel geometry line: $line"
fi

echo "== a bad address: the invalid-address line, OK again"
type_into_panel "$panel" "not a server" "User provided Lumora URI: https://not a server"
wait_for_log "VerifyServerCerts - Unable to connect to 'https://not a server'"
sleep 0.5
picture 2-invalid
grep -q '^serverUri=' "$settings" && fail "a bad address stayed stored"

echo "== the address typed with spaces, stored with https; the trust dialog"
type_into_panel "$panel" "  acme.localhost:$port  " "User provided Lumora URI: https://acme.localhost:$port" || exit 1
wait_for_window "Certificate problems: acme.localhost" >/dev/null || exit 1
picture 3-trust
expected=$(openssl x509 -in "$state/server.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')
wait_for_log "TrustDialog - certificate 0 of 'acme.localhost' SHA-1 $expected" 5 ||
  fail "the dialog does not show the service's SHA-1 $expected"
grep -q "^serverUri=https://acme.localhost:$port$" "$settings" || fail "serverUri: $(grep serverUri "$settings")"
continue_trust

echo "== the registration page; its redirect caught"
wait_for_log "Opening browser window for: https://acme.localhost:$port/VOZA/API/1.0/GET/user/devices/register?user_device=%7B%22deviceId%22" || exit 1
wait_for_log "-[LumoraAuthController webView:didFinishLoadForFrame:] - loaded https://acme.localhost:$port/VOZA/API/1.0/GET/user/devices/register" 60 || exit 1
browser=$(wait_for_window "^acme.localhost$") || exit 1
sleep 0.5
picture 4-registration
grep -q "tarvik.lmrthumbprintlist=$expected" "$settings" || fail "thumbprints: $(grep thumbprint "$settings")"
admin identity-devices | grep -q "osFamily" || fail "the page got no device: $(admin identity-devices)"
echo "== closing the window asks before quitting; No leaves it open"
"$shot" --close "$browser"
if confirm=$(wait_for_window "Quit Lumora Fennix" 30); then
  picture 4b-quit-question
  press_keys "$confirm" "no_window 'Quit Lumora Fennix'" alt+n
  app_running || fail "the app quit on No"
  [[ -n "$(window_of "^acme.localhost$")" ]] || fail "the registration window closed on No"
fi
click_registration_page || exit 1

echo "== signed in: keyring, engine at APP_STATE 2, sync folder"
wait_for_log "logged in with lumora user name 'alice'" 60 || exit 1
stored=$(keyring_item)
[[ $stored == *tarvik.userSession* && $stored == *tarvik.accessToken* ]] || fail "keyring item: ${stored:0:80}"
wait_for "the sync folder" 60 test -d "$HOME/Lumora" || tail -30 "$engine_log" >&2
grep -q '^alreadyLinked=true$' "$settings" || fail "alreadyLinked not set"
session_token=$(printf '%s' "$stored" | sed 's/&quot;/"/g' | grep -o '"sessionToken":"[^"]*' | head -1 | sed 's/.*"//')
[[ ${#session_token} -ge 16 ]] || fail "no session token in the keyring item"
if [[ -n "$session_token" ]] && grep -rqF -- "$session_token" "$HOME"; then
  fail "the session token is in a file under HOME: $(grep -rlF -- "$session_token" "$HOME")"
fi
stop_app

echo "== a restart signs in silently"
opened=$(log_count "Opening browser window")
logins=$(log_count "logged in with lumora user name 'alice'")
start_app second
no_window "Certificate problems" || fail "the trust dialog came again"
no_window "Lumora Fennix server" || fail "the panel came again"
wait_for_more "logged in with lumora user name 'alice'" "$logins" 60
[[ $(log_count "Opening browser window") -eq $opened ]] || fail "the registration page came again"
grep -F "Opening browser window" "$engine_log" | tail -2 | cut -c1-200 >&2
stop_app

token_posts() { admin requests | grep -o '"method":"POST","target":"/VOZA/API/1.0/oauth2/token"[^}]*"status":'"$1" | wc -l; }

echo "== a refused session is refreshed"
admin clear-requests >/dev/null
admin fault "method=GET&path=/VOZA/API/1.0/REST/user/info&status=401&times=2" >/dev/null
logins=$(log_count "logged in with lumora user name 'alice'")
start_app refreshed
wait_for_more "logged in with lumora user name 'alice'" "$logins" 60
(($(token_posts 200) >= 1)) || fail "no token refresh: $(admin requests | head -c 600)"
stop_app

echo "== a refresh answered 503: the failure alert, the credentials kept"
admin clear-faults >/dev/null
admin fault "method=GET&path=/VOZA/API/1.0/REST/user/info&status=401" >/dev/null
admin fault "method=POST&path=/VOZA/API/1.0/oauth2/token&status=503" >/dev/null
start_app unavailable
wait_for_log "-[AppController authenticationFailure:] - sign-in failed with code 503" 60
wait_for_window '^Lumora Fennix$' 30 120 >/dev/null && picture 5-failure
stored=$(keyring_item)
[[ $stored == *tarvik.clientSecret* ]] || fail "the keyring item went after a 503"
stop_app

echo "== a refresh refused (400): the registration page again"
admin clear-faults >/dev/null
admin fault "method=GET&path=/VOZA/API/1.0/REST/user/info&status=401" >/dev/null
admin fault "method=POST&path=/VOZA/API/1.0/oauth2/token&status=400" >/dev/null
opened=$(log_count "Opening browser window")
start_app refused
wait_for_more "Opening browser window" "$opened" 60
wait_for "the keyring item removed" 20 no_keyring_item
grep -q "tarvik.lmrthumbprintlist" "$settings" && fail "the thumbprints stayed after a refused refresh"
admin clear-faults >/dev/null
stop_app

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all sign-in checks passed"
