#!/usr/bin/env bash
# The application against the test services in the cases a signed-in user
# meets after the first sign-in (run inside session.sh; app_lib.sh adds
# gnome-keyring and the test services):
#
# - the status menu's remote desktops and applications, filled from the
#   service with their icons, each opened through its handler (a recording
#   desktop entry registered for the scheme) with a one-time token;
# - a failing call tried again through the system's proxy (a loopback port
#   nobody listens on, in https_proxy), then directly, and signed in;
# - the server not answering at start: silent retries every 30 s (no
#   panel, no window), then signed in once it answers;
# - no data access: the keyring item removed, the "Access Denied" alert,
#   the application quits (the engine never started);
# - a revoked device (PENDING_DELETE): the wipe, the revocation alert, the
#   settings and the keyring item gone, the application quits.
#
#   signin_cases_test.sh PATH-TO-LumoraFennix PATH-TO-lmr-test-identity PATH-TO-lmr-ui-screenshot
set -uo pipefail
prefix=signin-cases
source "$(dirname "${BASH_SOURCE[0]}")/app_lib.sh"
app_lib_start "$@"

# A desktop entry that records what it is asked to open, as the default for
# the remote-desktop scheme and for web pages.
opened="$LMR_UI_TEST_ROOT/opened.txt"
: >"$opened"
mkdir -p "$XDG_DATA_HOME/applications" "$LMR_UI_TEST_ROOT/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s"\n' "$opened" >"$LMR_UI_TEST_ROOT/bin/record-open"
chmod +x "$LMR_UI_TEST_ROOT/bin/record-open"
printf '[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\nMimeType=x-scheme-handler/corvane-panoptra;x-scheme-handler/https;\n' \
  "$LMR_UI_TEST_ROOT/bin/record-open" >"$XDG_DATA_HOME/applications/lmr-recorder.desktop"
printf '[Default Applications]\nx-scheme-handler/corvane-panoptra=lmr-recorder.desktop\nx-scheme-handler/https=lmr-recorder.desktop\n' \
  >"$XDG_CONFIG_HOME/mimeapps.list"
[[ -n "$(xdg-mime query default x-scheme-handler/corvane-panoptra)" ]] || fail "the recorder is not the scheme's handler"

printf 'showPanoptraMenu=true\n' >>"$settings"
admin identity-catalogue-set "org=acme&key=resources" \
  "[{\"id\":\"r1\",\"name\":\"Desktop 1\",\"type\":\"PANOPTRA\",\"launchUrl\":\"corvane-panoptra://vdi.example/desktop1\",\"iconUrl\":\"https://127.0.0.1:$port/VOZA/images/desktop1.png\"},{\"id\":\"r2\",\"name\":\"Mail\",\"type\":\"VOZA\",\"launchUrl\":\"https://mail.example/inbox\"}]" >/dev/null

echo "== signed in: the remote desktops and applications in the status menu"
start_app first
wait_for_log "-[PanelController openPanel] - panel at" || exit 1
sign_in || exit 1
line=$(grep -hF -- "-[PanelController openPanel] - panel at" "$engine_log" | tail -n1)
[[ $line =~ for\ the\ item\ at\ (-?[0-9]+),(-?[0-9]+)\ ([0-9]+)x([0-9]+) ]] || { fail "no tray item rectangle: $line"; exit 1; }
ix=${BASH_REMATCH[1]} iy=${BASH_REMATCH[2]} iw=${BASH_REMATCH[3]} ih=${BASH_REMATCH[4]}
wait_for_log "- 1 item(s) in '&Remote Desktops'" 30
wait_for_log "- 1 item(s) in 'A&pplications'" 30
wait_for_log "- icon of 'Desktop 1' loaded" 30

# open_from_menu MNEMONIC PICTURE PATTERN: the tray item's menu, the
# submenu by its mnemonic, its first item; PATTERN must reach the recorder.
open_from_menu() {
  local attempt end
  for attempt in 1 2 3; do
    xdotool mousemove $((ix + iw / 2)) $((iy + ih / 2)) click 1
    sleep 1
    xdotool key "$1"
    sleep 1
    [[ $attempt == 1 ]] && picture "$2"
    xdotool key Return
    end=$((SECONDS + 20))
    while ((SECONDS < end)); do
      grep -qE -- "$3" "$opened" && return 0
      sleep 0.2
    done
    xdotool key Escape Escape
  done
  fail "nothing opened matching $3 (opened: $(cat "$opened"))"
  return 1
}
open_from_menu r 1-remote-desktops '^corvane-panoptra://vdi\.example/desktop1\?ota=ota-[0-9a-f]+$'
open_from_menu p 2-applications '^https://mail\.example/inbox\?ota=ota-[0-9a-f]+$'
admin identity-catalogue "org=acme" | grep -q '"otaLog"' || fail "the service minted no one-time token"
grep -F "?ota=" "$engine_log" && fail "a one-time token is in the log"
stop_app

echo "== a failing call: again through the system's proxy, then directly"
closed_port=1  # nobody listens there: refused at once
logins=$(log_count "logged in with lumora user name 'alice'")
https_proxy="http://127.0.0.1:$closed_port" start_app proxied
wait_for_more "logged in with lumora user name 'alice'" "$logins" 90
grep -E "retry of LMR[A-Za-z0-9]+ failed. Error code -2[0-9]+" "$engine_log" >/dev/null ||
  fail "no retry through the proxy: $(grep -F 'failed. Error code' "$engine_log" | tail -3)"
stop_app

echo "== the server not answering at start: silent retries, then signed in"
# Every answer cut off before its first byte (a restarted service would
# forget the sessions it gave; a refused connection is a case of the panel test).
admin fault "path=*&drop=0" >/dev/null
unreachable="-[LumoraAuthenticator verifyLmrServer:] - Unable to connect to 'https://acme.localhost:$port'"
before=$(log_count "$unreachable")
logins=$(log_count "logged in with lumora user name 'alice'")
start_app down
wait_for "a first check of the server" 30 more_than "$unreachable" "$before"
wait_for "a silent retry" 50 more_than "$unreachable" "$((before + 1))"
no_window "Lumora Fennix server" || fail "the panel came while the server was down"
window_of '^Lumora Fennix$' 120 >/dev/null && fail "an alert came while the server was down"
no_window "Certificate problems" || fail "the trust dialog came while the server was down"
admin clear-faults >/dev/null
wait_for_more "logged in with lumora user name 'alice'" "$logins" 60
(($(log_count "$unreachable") == before + 2)) || fail "$(($(log_count "$unreachable") - before)) failed checks, not 2"
stop_app

echo "== no data access: the credentials removed, the alert, quit"
admin identity-catalogue-set "org=acme&key=availabilities" '{"DATA":false}' >/dev/null
logins=$(log_count "logged in with lumora user name 'alice'")
start_app nodata
if alert=$(wait_for_window '^Lumora Fennix$' 60 120); then
  picture 3-no-data
  wait_for_log "Alert: Access Denied You are not entitled to use Lumora Data on this server." 10
  wait_for "the keyring item removed" 20 no_keyring_item
  [[ $(log_count "logged in with lumora user name 'alice'") == "$logins" ]] || fail "the engine was started without data access"
  press_keys "$alert" "window_gone $alert" Return
  wait_for_exit 30
fi
stop_app
admin identity-catalogue-set "org=acme&key=availabilities" '{"DATA":true}' >/dev/null

echo "== a revoked device: the wipe, the alert, quit"
# Signed in again (the credentials and the accepted chain went: the trust
# dialog and the page), then revoked.
logins=$(log_count "logged in with lumora user name 'alice'")
start_app again
continue_trust && click_registration_page &&
  wait_for_more "logged in with lumora user name 'alice'" "$logins" 60
wait_for "the keyring item" 30 keyring_item
stop_app
admin identity-catalogue-set "org=acme&key=users" '{"alice":{"deviceStatus":"PENDING_DELETE"}}' >/dev/null
admin fault "method=GET&path=/VOZA/API/1.0/REST/user/info&status=401" >/dev/null
admin fault "method=POST&path=/VOZA/API/1.0/oauth2/token&status=400" >/dev/null
start_app revoked
wait_for_log "-[AppController wipeDeviceAlert] - Device Wiped" 60
if alert=$(wait_for_window '^Lumora Fennix$' 30 120); then
  picture 4-revoked
  wait_for_log "Alert: This device has been revoked. Access to Lumora has been revoked for this device." 10
  press_keys "$alert" "window_gone $alert" Return
  wait_for_exit 30
fi
stop_app
[[ -z "$(keyring_item)" ]] || fail "the keyring item stayed after the wipe"
grep -q '^serverUri=' "$settings" && fail "serverUri stayed after the wipe"
grep -q '^alreadyLinked=true' "$settings" && fail "alreadyLinked stayed after the wipe"
admin clear-faults >/dev/null
admin identity-catalogue-set "org=acme&key=users" '{}' >/dev/null

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all sign-in case checks passed"
