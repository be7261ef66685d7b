#!/usr/bin/env bash
# The application signs in as a new user would (run inside session.sh, which
# gives the display, the session bus, dunst and the tray host; this script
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
source "$(dirname "${BASH_SOURCE[0]}")/signin_app_common.sh" "$@"

echo "== a new user: the panel by the tray item"
start_app first
wait_for_log "-[PanelController openPanel] - panel at" || exit 1
panel=$(wait_for_window "Lumora Fennix server") || exit 1
sleep 0.5  # let the panel paint before the picture
"$shot" "$shots/signin-1-panel.png"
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
type_into_panel "not a server" "User provided Lumora URI: https://not a server"
wait_for_log "VerifyServerCerts - Unable to connect to 'https://not a server'"
sleep 1
"$shot" "$shots/signin-2-invalid.png"
grep -q '^serverUri=' "$settings" && fail "a bad address stayed stored"

echo "== the address typed with spaces, stored with https; the trust dialog"
type_into_panel "  acme.localhost:$port  " "User provided Lumora URI: https://acme.localhost:$port" || exit 1
dialog=$(wait_for_window "Certificate problems: acme.localhost") || exit 1
sleep 0.5
"$shot" "$shots/signin-3-trust.png"
expected=$(openssl x509 -in "$state/server.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')
wait_for_log "TrustDialog - certificate 0 of 'acme.localhost' SHA-1 $expected" 5 ||
  fail "the dialog does not show the service's SHA-1 $expected"
grep -q "^serverUri=https://acme.localhost:$port$" "$settings" || fail "serverUri: $(grep serverUri "$settings")"
for attempt in 1 2 3 4; do
  xdotool windowactivate --sync "$dialog" 2>/dev/null || xdotool windowfocus --sync "$dialog" 2>/dev/null
  xdotool key alt+c
  end=$((SECONDS + 10))
  while ((SECONDS < end)) && [[ -n "$(window_of "Certificate problems: acme.localhost")" ]]; do sleep 0.2; done
  [[ -z "$(window_of "Certificate problems: acme.localhost")" ]] && break
done

echo "== the registration page; its redirect caught"
wait_for_log "Opening browser window for: https://acme.localhost:$port/VOZA/API/1.0/GET/user/devices/register?user_device=%7B%22deviceId%22" || exit 1
wait_for_log "-[LumoraAuthController webView:didFinishLoadForFrame:] - loaded https://acme.localhost:$port/VOZA/API/1.0/GET/user/devices/register" 60 || exit 1
browser=$(wait_for_window "^acme.localhost$") || exit 1
sleep 1
"$shot" "$shots/signin-4-registration.png"
grep -q "tarvik.lmrthumbprintlist=$expected" "$settings" || fail "thumbprints: $(grep thumbprint "$settings")"
admin identity-devices | grep -q "osFamily" || fail "the page got no device: $(admin identity-devices)"
echo "== closing the window asks before quitting; No leaves it open"
"$shot" --close "$browser"
if confirm=$(wait_for_window "Quit Lumora Fennix" 30); then
  sleep 0.5
  "$shot" "$shots/signin-4b-quit-question.png"
  for attempt in 1 2 3 4; do
    xdotool windowactivate --sync "$confirm" 2>/dev/null || xdotool windowfocus --sync "$confirm" 2>/dev/null
    xdotool key alt+n
    end=$((SECONDS + 10))
    while ((SECONDS < end)) && [[ -n "$(window_of "Quit Lumora Fennix")" ]]; do sleep 0.2; done
    [[ -z "$(window_of "Quit Lumora Fennix")" ]] && break
  done
  kill -0 "$app_pid" 2>/dev/null || fail "the app quit on No"
  [[ -n "$(window_of "^acme.localhost$")" ]] || fail "the registration window closed on No"
fi
read -r bx by bw bh < <(geometry "$browser")
for attempt in 1 2 3 4; do
  xdotool mousemove $((bx + bw / 2)) $((by + bh / 2)) click 1
  end=$((SECONDS + 15))
  while ((SECONDS < end)) && ! logged "caught the redirect"; do sleep 0.2; done
  logged "caught the redirect" && break
done
wait_for_log "caught the redirect" 5 || exit 1

echo "== signed in: keyring, engine at APP_STATE 2, sync folder"
wait_for_log "logged in with lumora user name 'alice'" 60 || exit 1
stored=$(secret-tool lookup service com.corvane.LumoraFennix account com.corvane.LumoraFennix)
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
opened=$(grep -cF "Opening browser window" "$engine_log")
logins=$(grep -cF "logged in with lumora user name 'alice'" "$engine_log")
start_app second
[[ -z "$(window_of "Certificate problems")" ]] || fail "the trust dialog came again"
[[ -z "$(window_of "Lumora Fennix server")" ]] || fail "the panel came again"
more_logins() { (($(grep -cF "logged in with lumora user name 'alice'" "$engine_log") > logins)); }
wait_for "a second engine sign-in" 60 more_logins
[[ $(grep -cF "Opening browser window" "$engine_log") -eq $opened ]] || fail "the registration page came again"
grep -F "Opening browser window" "$engine_log" | tail -2 | cut -c1-200 >&2
stop_app

token_posts() { admin requests | grep -o '"method":"POST","target":"/VOZA/API/1.0/oauth2/token"[^}]*"status":'"$1" | wc -l; }

echo "== a refused session is refreshed"
admin clear-requests >/dev/null
admin fault "method=GET&path=/VOZA/API/1.0/REST/user/info&status=401&times=2" >/dev/null
logins=$(grep -cF "logged in with lumora user name 'alice'" "$engine_log")
start_app refreshed
wait_for "a sign-in after the refresh" 60 more_logins
(($(token_posts 200) >= 1)) || fail "no token refresh: $(admin requests | head -c 600)"
stop_app

echo "== a refresh answered 503: the failure alert, the credentials kept"
admin clear-faults >/dev/null
admin fault "method=GET&path=/VOZA/API/1.0/REST/user/info&status=401" >/dev/null
admin fault "method=POST&path=/VOZA/API/1.0/oauth2/token&status=503" >/dev/null
start_app unavailable
wait_for_log "-[AppController authenticationFailure:] - sign-in failed with code 503" 60
alert=$(wait_for_alert 30) && { sleep 0.5; "$shot" "$shots/signin-5-failure.png"; }
stored=$(secret-tool lookup service com.corvane.LumoraFennix account com.corvane.LumoraFennix)
[[ $stored == *tarvik.clientSecret* ]] || fail "the keyring item went after a 503"
stop_app

echo "== a refresh refused (400): the registration page again"
admin clear-faults >/dev/null
admin fault "method=GET&path=/VOZA/API/1.0/REST/user/info&status=401" >/dev/null
admin fault "method=POST&path=/VOZA/API/1.0/oauth2/token&status=400" >/dev/null
opened=$(grep -cF "Opening browser window" "$engine_log")
start_app refused
more_pages() { (($(grep -cF "Opening browser window" "$engine_log") > opened)); }
wait_for "the registration page after a refused refresh" 60 more_pages
wait_for "the keyring item removed" 20 bash -c \
  '! secret-tool lookup service com.corvane.LumoraFennix account com.corvane.LumoraFennix >/dev/null'
grep -q "tarvik.lmrthumbprintlist" "$settings" && fail "the thumbprints stayed after a refused refresh"
admin clear-faults >/dev/null
stop_app

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all sign-in checks passed"
