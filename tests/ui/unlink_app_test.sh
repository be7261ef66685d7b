#!/usr/bin/env bash
# Letting go of the account in the running application (run inside
# session.sh; app_lib.sh adds gnome-keyring and the test services):
# - the preferences' support bundle lands on the Desktop (log and snapshot, not
#   the settings);
# - "Unlink This Computer..." in the preferences, confirmed, while downloads
#   run: the engine stops; the snapshot with its -wal and -shm, the delete
#   cache, the marker, the keyring item and the settings go; the synced files
#   stay; the desktop notice comes; the server-address panel asks again, and
#   the next sign-in is a first start (the old folder moved aside);
# - the device revoked on the identity service: the next start wipes the same
#   data, shows "This device has been revoked." and quits on its button, and
#   the sign-in step that found it goes no further (no registration page).
# (No data access has its whole-application case with the sign-in cases.)
#
#   unlink_app_test.sh PATH-TO-LumoraFennix PATH-TO-lmr-test-identity PATH-TO-lmr-ui-screenshot
set -uo pipefail
prefix=unlink
source "$(dirname "${BASH_SOURCE[0]}")/app_lib.sh"
app_lib_start "$@"
setting() { sed -n "s/^$1=//p" "$settings"; }
notices() { dunstctl history | grep -cF "Lumora Fennix has been unlinked from your account."; }
# account_gone WHAT: the application's data and settings of the account are gone, the files stay.
account_gone() {
  local suffix
  for suffix in "" -wal -shm; do
    [[ -e "$snapshot$suffix" ]] && fail "$1: $snapshot$suffix stayed"
  done
  [[ -e "$deletecache" ]] && fail "$1: the delete cache stayed"
  [[ -e "$HOME/Lumora/.accountinfo.plist" ]] && fail "$1: the marker stayed"
  [[ -f "$HOME/Lumora/mine.txt" && -f "$HOME/Lumora/server-1.txt" ]] || fail "$1: synced files went: $(ls -A "$HOME/Lumora")"
  keyring_item >/dev/null 2>&1 && fail "$1: the keyring item stayed"
  local key
  for key in serverUri folder tarvik.deviceId; do
    grep -q "^$key=" "$settings" && fail "$1: the setting $key stayed"
  done
  [[ $(setting alreadyLinked) == false ]] || fail "$1: alreadyLinked is '$(setting alreadyLinked)'"
}

echo "== signed in and syncing"
start_app first
sign_in || exit 1
wait_for "the marked sync folder" 60 test -f "$HOME/Lumora/.accountinfo.plist" || exit 1
echo mine >"$HOME/Lumora/mine.txt"
admin create-file path=server-1.txt "one" >/dev/null
wait_for "mine.txt on the service" 60 on_service mine.txt
wait_for "server-1.txt downloaded" 60 test -f "$HOME/Lumora/server-1.txt"
snapshot=$(find "$HOME" -name state.dat -print -quit)
deletecache=$(find "$HOME" -name deletecache -print -quit)
[[ -n "$snapshot" && -e "$snapshot-wal" ]] || fail "no snapshot with its log: '$snapshot' $(ls "$(dirname "$snapshot")" 2>&1)"
[[ -n "$deletecache" ]] || deletecache="$XDG_CACHE_HOME/Lumora Fennix/deletecache"
device=$(setting tarvik.deviceId)

echo "== unlink from the preferences while downloads run"
# The service's files come down slowly: the engine is busy when asked to stop.
admin fault "method=GET&path=/data/api/files/*/data&delay=4000" >/dev/null
for n in 2 3 4 5; do admin create-file "path=server-$n.txt" "file $n" >/dev/null; done
downloads=$(log_count "Downloading $HOME/Lumora/server-")
wait_for_more "Downloading $HOME/Lumora/server-" "$downloads" 60
dunstctl close-all
menu_item Up 2 "window_of '^Preferences$'" || exit 1
prefs=$(wait_for_window '^Preferences$' 20) || exit 1
picture 1-preferences "$prefs"
count_prefs() { windows_of '^Preferences$' | wc -l; }
other_prefs() { windows_of '^Preferences$' | grep -vx "$prefs" | head -n1; }

echo "== the support bundle: collected onto the Desktop, with the log and the snapshot, not the settings"
click_at "$prefs" 89 -23 "(( \$(count_prefs) > 1 ))" || exit 1  # Collect Support Bundle...
picture 1b-bundle-done "$prefs"
bundle=$(find "$HOME/Desktop" -maxdepth 1 -name '*.zip' -print -quit 2>/dev/null)
if [[ -n "$bundle" ]]; then
  listing=$(unzip -l "$bundle")
  grep -q "lumora-fennix.log" <<<"$listing" || fail "no log in the bundle: $listing"
  grep -q "state.dat" <<<"$listing" || fail "no snapshot in the bundle: $listing"
  grep -q "settings.conf\|keyrings" <<<"$listing" && fail "the settings or the keyring in the bundle: $listing"
else
  fail "no bundle on the Desktop: $(ls -A "$HOME/Desktop" 2>&1)"
fi
answer_alert "$(other_prefs)" "(( \$(count_prefs) == 1 ))" || exit 1
click_at "$prefs" -86 -23 "(( \$(count_prefs) > 1 ))" || exit 1  # Unlink This Computer...
picture 2-confirm "$prefs"
confirm=$(other_prefs)
starts=$(log_count "-[AppController authenticateViaLumoraWithAlert:] - Starting lumora authentication process")
answer_alert "$confirm" "logged '-[AppController unlinkDeviceAsync:] - unlinking this device'" 1 || exit 1
wait_for "the notice" 30 bash -c "dunstctl history | grep -qF 'Lumora Fennix has been unlinked from your account.'"
wait_for_more "-[AppController authenticateViaLumoraWithAlert:] - Starting lumora authentication process" "$starts" 60
picture 3-unlinked
# The engine stopped before its data went, and the application stayed.
stopped=$(grep -nF "Sync agent has  stopped" "$engine_log" | tail -n1 | cut -d: -f1)
unlinking=$(grep -nF "unlinkDeviceAsync:] - unlinking this device" "$engine_log" | tail -n1 | cut -d: -f1)
[[ -n "$stopped" && -n "$unlinking" ]] && ((stopped > unlinking)) || fail "the engine did not stop during the unlink"
app_running || fail "the app ended at the unlink"
account_gone "unlink"
admin clear-faults >/dev/null

echo "== signing in again is a first start: the old folder moved aside"
sign_in || exit 1
wait_for "the new marked folder" 60 test -f "$HOME/Lumora/.accountinfo.plist" || exit 1
[[ -f "$HOME/Lumora (Old)/mine.txt" ]] || fail "the old folder was not moved aside: $(ls "$HOME")"
[[ -n "$(setting tarvik.deviceId)" && "$(setting tarvik.deviceId)" != "$device" ]] ||
  fail "the device identity was not made anew"
wait_for "mine.txt downloaded into the new folder" 90 test -f "$HOME/Lumora/mine.txt"
wait_for "server-1.txt downloaded into the new folder" 90 test -f "$HOME/Lumora/server-1.txt"
stop_app

echo "== the device revoked: wiped at the next start, the alert, quit"
admin identity-catalogue-set "org=acme&key=users" '{"alice":{"deviceStatus":"DELETED"}}' >/dev/null
admin fault "method=GET&path=/VOZA/API/1.0/REST/user/info&status=401" >/dev/null
admin fault "method=POST&path=/VOZA/API/1.0/oauth2/token&status=400" >/dev/null
pages=$(log_count "Opening browser window for:")
start_app wiped
alert=$(wait_for_window "^Lumora Fennix$" 90 120) || exit 1
picture 4-revoked "$alert"
grep -qF "Alert: This device has been revoked. Access to Lumora has been revoked for this device." "$app_log" ||
  fail "not the revocation alert: $(grep -F Alert: "$app_log")"
account_gone "wipe"
answer_alert "$alert" "! app_running" || exit 1
wait_for_exit 30
# The sign-in step that found the device revoked went no further.
(($(log_count "Opening browser window for:") == pages)) || fail "a sign-in page opened after the wipe"

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all unlink checks passed"
