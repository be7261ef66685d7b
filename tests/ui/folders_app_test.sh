#!/usr/bin/env bash
# The sync folder's set-up in the running application, as a person meets it
# (run inside session.sh; app_lib.sh adds gnome-keyring and the test
# services):
# - the first start moves an existing "Lumora" aside as "Lumora (Old)" and
#   makes, marks, bookmarks and syncs a new one;
# - a folder marked by another device: the foreign-folder view, no syncing
#   until "Create New" moves it aside as "Lumora (Old) 1";
# - the folder moved away while the app was not running: the missing-folder
#   view; "Find..." refuses a folder not named Lumora, then adopts the moved one;
# - a file in the folder's place: "Recreate..." makes <chosen>/Lumora;
# - a folder on a volume that is not mounted (the missing-folder view) and a
#   setting that cannot be a sync folder (the general error view): Find...;
# - the preferences window's "Move...": a target that holds a Lumora is
#   refused and nothing moves, the panel comes again; a move to another file
#   system (a tmpfs, when this machine lets us mount one) carries the files;
# - "Quit Lumora Fennix" ends the application.
# Screenshots of every view, panel and window go to LMR_SCREENSHOT_DIR.
#
#   folders_app_test.sh PATH-TO-LumoraFennix PATH-TO-lmr-test-identity PATH-TO-lmr-ui-screenshot
set -uo pipefail
prefix=folders
source "$(dirname "${BASH_SOURCE[0]}")/app_lib.sh"
app_lib_start "$@"
bookmarks="$XDG_CONFIG_HOME/gtk-3.0/bookmarks"
dialog_name="^Lumora Folder Error$"
checked() { echo "-[AppController beginSync] - sync folder $1 state $2"; }
setting() { sed -n "s/^$1=//p" "$settings"; }
bookmarked() { grep -cxF "file://$1" "$bookmarks" 2>/dev/null; }
device_marker() {  # device_marker FOLDER: the identity in its marker
  sed -n 's:.*<string>\(.*\)</string>.*:\1:p' "$1/.accountinfo.plist" 2>/dev/null | tail -n1
}
# restart_into STATE-LINE: the app started again; its check reached the line.
restart_into() {
  local before
  before=$(log_count "$1")
  start_app "$2"
  wait_for_more "$1" "$before" 90
}

echo "== first start: the old Lumora moved aside, a new one made, marked, bookmarked, synced"
mkdir -p "$HOME/Lumora" "$XDG_CONFIG_HOME/gtk-3.0"
echo old >"$HOME/Lumora/old.txt"
printf 'file:///srv/kept Kept\n' >"$bookmarks"
start_app first
sign_in || exit 1
# A folder made a moment ago has no marker yet (state 4): adopted and marked.
wait_for_log "$(checked "$HOME/Lumora" 4)" 60 || exit 1
[[ -f "$HOME/Lumora (Old)/old.txt" ]] || fail "the old folder was not moved aside: $(ls "$HOME")"
[[ -z "$(ls "$HOME/Lumora")" || "$(ls -A "$HOME/Lumora")" == ".accountinfo.plist" ]] ||
  fail "the new folder is not new: $(ls -A "$HOME/Lumora")"
# The check's line comes just before the folder is adopted.
device=$(setting 'tarvik.deviceId')
marked() { [[ -n "$device" && "$(device_marker "$HOME/Lumora")" == "$device" ]]; }
wait_for "the marker naming this device $device" 20 marked || cat "$HOME/Lumora/.accountinfo.plist" >&2
wait_for "the sidebar entry" 20 bash -c "grep -qxF 'file://$HOME/Lumora' '$bookmarks'"
[[ $(bookmarked "$HOME/Lumora") -eq 1 ]] || fail "bookmarks: $(cat "$bookmarks")"
grep -qxF 'file:///srv/kept Kept' "$bookmarks" || fail "another bookmark went: $(cat "$bookmarks")"
[[ $(setting folder) == "$HOME/Lumora" ]] || fail "folder setting: $(setting folder)"
echo hello >"$HOME/Lumora/hello.txt"
wait_for "hello.txt on the service" 60 on_service hello.txt
stop_app

echo "== a folder marked by another device: the foreign-folder view; Create New"
printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n\t<key>tarvik.accountIdentity</key>\n\t<string>0F0F0F0F-AAAA-4BBB-8CCC-DDDDDDDDDDDD</string>\n</dict>\n</plist>\n' \
  >"$HOME/Lumora/.accountinfo.plist"
restart_into "$(checked "$HOME/Lumora" 3)" foreign || exit 1
dialog=$(wait_for_window "$dialog_name") || exit 1
picture 1-foreign "$dialog"
logged "$(checked "$HOME/Lumora" 2)" &&
  fail "it synced the foreign folder"
dialog_button "$dialog" 2 "no_window '$dialog_name'" || exit 1
wait_for "the foreign folder aside" 30 test -f "$HOME/Lumora (Old) 1/hello.txt"
[[ $(device_marker "$HOME/Lumora (Old) 1") == 0F0F0F0F-AAAA-4BBB-8CCC-DDDDDDDDDDDD ]] ||
  fail "the foreign folder's marker changed"
wait_for "our marker in the new folder" 30 bash -c "grep -qF '$device' '$HOME/Lumora/.accountinfo.plist'"
# The engine syncs the new folder: the service's file comes down.
wait_for "hello.txt downloaded" 60 test -f "$HOME/Lumora/hello.txt"
stop_app

echo "== the folder moved away: the missing-folder view; Find... refuses, then adopts"
mkdir -p "$HOME/elsewhere"
mv "$HOME/Lumora" "$HOME/elsewhere/Lumora"
restart_into "$(checked "$HOME/Lumora" 1)" missing || exit 1
dialog=$(wait_for_window "$dialog_name") || exit 1
picture 2-missing "$dialog"
dialog_button "$dialog" 1 "window_of '^Please browse to the local Lumora folder.$'" || exit 1
panel=$(wait_for_window '^Please browse to the local Lumora folder.$' 20) || exit 1
picture 3-find-panel "$panel"
choose_in_panel "$panel" "$HOME/elsewhere" "window_of '^Not A Valid Lumora Folder$'" || exit 1
alert=$(wait_for_window '^Not A Valid Lumora Folder$' 20) || exit 1
picture 4-not-valid "$dialog"
answer_alert "$alert" "no_window '^Not A Valid Lumora Folder$'" || exit 1
[[ $(setting folder) == "$HOME/Lumora" ]] || fail "a refused folder was adopted"
dialog_button "$dialog" 1 "window_of '^Please browse to the local Lumora folder.$'" || exit 1
panel=$(wait_for_window '^Please browse to the local Lumora folder.$' 20) || exit 1
before=$(log_count "$(checked "$HOME/elsewhere/Lumora" 2)")
choose_in_panel "$panel" "$HOME/elsewhere/Lumora" "no_window '$dialog_name'" || exit 1
[[ $(setting folder) == "$HOME/elsewhere/Lumora" ]] || fail "folder setting after Find: $(setting folder)"
wait_for "the found folder bookmarked" 20 bash -c "grep -qxF 'file://$HOME/elsewhere/Lumora' '$bookmarks'"
echo found >"$HOME/elsewhere/Lumora/found.txt"
wait_for "found.txt on the service" 60 on_service found.txt
stop_app

echo "== a file in the folder's place: Recreate... at a chosen location"
mv "$HOME/elsewhere/Lumora" "$HOME/gone"
echo "not a folder" >"$HOME/elsewhere/Lumora"
mkdir -p "$HOME/chosen"
restart_into "$(checked "$HOME/elsewhere/Lumora" 5)" file || exit 1
dialog=$(wait_for_window "$dialog_name") || exit 1
picture 5-file "$dialog"
location_panel='^Select the directory where the Lumora folder should be created'
dialog_button "$dialog" 1 "window_of '$location_panel'" || exit 1
panel=$(wait_for_window "$location_panel" 20) || exit 1
choose_in_panel "$panel" "$HOME/chosen" "no_window '$dialog_name'" || exit 1
wait_for "the folder made at the chosen place" 20 test -f "$HOME/chosen/Lumora/.accountinfo.plist"
[[ $(setting folder) == "$HOME/chosen/Lumora" ]] || fail "folder setting after Recreate: $(setting folder)"
[[ $(cat "$HOME/elsewhere/Lumora") == "not a folder" ]] || fail "the file in the way changed"
wait_for "the service's files in the new folder" 60 test -f "$HOME/chosen/Lumora/found.txt"
stop_app

# find_back DIALOG SLOT: Find... (the SLOTth button from the right), then
# the folder of the last step, which is adopted again.
find_back() {
  dialog_button "$1" "$2" "window_of '^Please browse to the local Lumora folder.$'" || return 1
  local panel
  panel=$(wait_for_window '^Please browse to the local Lumora folder.$' 20) || return 1
  choose_in_panel "$panel" "$HOME/chosen/Lumora" \
    "no_window '$dialog_name'" || return 1
  [[ $(setting folder) == "$HOME/chosen/Lumora" ]] || fail "folder setting after Find: $(setting folder)"
}
echo "== the folder on a volume that is not mounted: the missing-folder view"
unmounted="/mnt/lmr-ui-not-mounted-$$/Lumora"
sed -i "s|^folder=.*|folder=$unmounted|" "$settings"
restart_into "$(checked "$unmounted" 0)" unmounted || exit 1
dialog=$(wait_for_window "$dialog_name") || exit 1
picture 5b-unmounted "$dialog"
find_back "$dialog" 1 || exit 1
stop_app

echo "== a folder setting that cannot be a sync folder: the general error view"
sed -i "s|^folder=.*|folder=$HOME/Documents|" "$settings"
restart_into "$(checked "$HOME/Documents" 6)" invalid || exit 1
wait_for_log "Error while examining Sync folder location!" 20
dialog=$(wait_for_window "$dialog_name") || exit 1
picture 5c-invalid "$dialog"
find_back "$dialog" 2 || exit 1

echo "== preferences: Move... to a place that holds a Lumora is refused; then to another file system"
dunstctl close-all
menu_item Up 2 "window_of '^Preferences$'" || exit 1
prefs=$(wait_for_window '^Preferences$' 20) || exit 1
picture 6-preferences "$prefs"
mkdir -p "$HOME/occupied/Lumora"
move_panel='^Choose the new location for your Lumora folder.$'
click_at "$prefs" -51 101 "window_of '$move_panel'" || exit 1  # Move...
panel=$(wait_for_window "$move_panel" 20) || exit 1
picture 7-move-panel "$panel"
count_prefs() { windows_of '^Preferences$' | wc -l; }
choose_in_panel "$panel" "$HOME/occupied" "(( \$(count_prefs) > 1 ))" || exit 1
picture 8-move-refused "$prefs"
alert=$(windows_of '^Preferences$' | grep -vx "$prefs" | head -n1)
answer_alert "$alert" "(( \$(count_prefs) == 1 ))" || exit 1
[[ $(setting folder) == "$HOME/chosen/Lumora" && -f "$HOME/chosen/Lumora/found.txt" ]] || fail "a refused move moved"
[[ -z "$(ls -A "$HOME/occupied/Lumora")" ]] || fail "the occupant changed"
# The panel comes again.
panel=$(wait_for_window "$move_panel" 20) || exit 1
target="$LMR_UI_TEST_ROOT/volume"
mkdir -p "$target"
if mount -t tmpfs -o size=64m lmr-ui-test "$target" 2>/dev/null; then
  trap 'app_lib_cleanup; umount "$target" 2>/dev/null' EXIT
  echo "(the target is a tmpfs: the move copies across file systems)"
else
  echo "(no tmpfs here: the move stays on one file system)"
fi
before=$(log_count "$(checked "$target/Lumora" 2)")
choose_in_panel "$panel" "$target" "no_window '$move_panel'" || exit 1
wait_for_more "$(checked "$target/Lumora" 2)" "$before" 60
[[ $(setting folder) == "$target/Lumora" ]] || fail "folder setting after the move: $(setting folder)"
[[ -f "$target/Lumora/found.txt" && -f "$target/Lumora/.accountinfo.plist" ]] || fail "the files did not move"
[[ -e "$HOME/chosen/Lumora" ]] && fail "the old folder stayed: $(ls -A "$HOME/chosen/Lumora")"
ls -A "$target" | grep -v '^Lumora$' | grep -q . && fail "a partial copy stayed: $(ls -A "$target")"
[[ $(bookmarked "$target/Lumora") -eq 1 && $(bookmarked "$HOME/chosen/Lumora") -eq 0 ]] ||
  fail "bookmarks after the move: $(cat "$bookmarks")"
echo moved >"$target/Lumora/moved.txt"
wait_for "moved.txt on the service" 60 on_service moved.txt
picture 9-preferences-moved "$prefs"

echo "== Quit Lumora Fennix ends the application"
dunstctl close-all
menu_item Up 1 "! app_running" || exit 1
wait_for_exit 30

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all sync-folder checks passed"
