#!/usr/bin/env bash
# The transfer-errors window of the running application, fed by the real
# engine's failures (run inside session.sh; app_lib.sh adds gnome-keyring and
# the test services): a symbolic link, a FIFO and a file over the account's
# quota in the sync folder become three rows with their texts; the menu item
# opens the window; a click on a row's name asks the file manager to show
# the file (the ShowItems call is read off the session bus); the tips link
# opens its page; once the quota is raised, "Sync Now" uploads the file and
# its row goes, the other two stay.
#
#   errors_app_test.sh PATH-TO-LumoraFennix PATH-TO-lmr-test-identity PATH-TO-lmr-ui-screenshot
set -uo pipefail
prefix=errors
source "$(dirname "${BASH_SOURCE[0]}")/app_lib.sh"
app_lib_start "$@"
printf 'syncStatusWindow=true\n' >>"$settings"  # the status menu's "Sync Status..." item

# The desktop's opener records what it is asked to open.
bin="$LMR_UI_TEST_ROOT/bin"
mkdir -p "$bin"
cat >"$bin/xdg-open" <<'SH'
#!/bin/sh
echo "$@" >>"$LMR_UI_TEST_ROOT/opened.log"
SH
chmod +x "$bin/xdg-open"
export PATH="$bin:$PATH"
opened="$LMR_UI_TEST_ROOT/opened.log"
# Every ShowItems call on the session bus (no file manager owns the name).
dbus-monitor --session "type='method_call',interface='org.freedesktop.FileManager1'" \
  >"$LMR_UI_TEST_ROOT/bus.log" 2>&1 &
pids+=($!)

echo "== signed in; the sync folder holds a link, a FIFO and a file over the quota"
start_app first
sign_in || exit 1
folder="$HOME/Lumora"
wait_for "the marked sync folder" 60 test -f "$folder/.accountinfo.plist" || exit 1
printf 'small' >"$folder/small.txt"
wait_for "small.txt on the service" 60 on_service small.txt ||
  admin tree >&2
admin set-account "quota=1000" >/dev/null
echo target >"$LMR_UI_TEST_ROOT/target.txt"
ln -s "$LMR_UI_TEST_ROOT/target.txt" "$folder/link.txt"
mkfifo "$folder/pipe"
head -c 200000 /dev/urandom >"$folder/big.bin"
added="-[TransferFailedController addError:forPath:]"
wait_for_log "$added - '$folder/link.txt': Symbolic links are not supported. (added)" 60
wait_for_log "$added - '$folder/pipe': FIFO entries are not supported. (added)" 60
wait_for_log "$added - '$folder/big.bin': File would exceed your account quota. (added)" 90

echo "== the window from the menu: three rows"
dunstctl close-all
menu_item Down 5 "window_of '^Transfer Errors$'" || exit 1
errors=$(wait_for_window '^Transfer Errors$' 20) || exit 1
picture 1-window "$errors"
for name in link.txt pipe big.bin; do
  [[ $(grep -F -- "$added - '$folder/$name': " "$engine_log" | grep -cF "(added)") -eq 1 ]] ||
    fail "$name was added more than once (a new error must replace its row)"
done
logged "removeErrorForPath:] - '$folder/" && fail "a row went while its file still failed"

# The rows are 30 pixels high below a header; the name is a link.
read -r wx wy ww wh < <(geometry "$errors")
row_name() { echo "$((wx + 60)) $((wy + 44 + 30 * $1))"; }

echo "== a click on a name asks the file manager to show the file, else opens its folder"
read -r x y < <(row_name 2)
xdotool mousemove "$x" "$y" sleep 0.3 click 1
shown() { grep -qF "string \"file://$folder/big.bin\"" "$LMR_UI_TEST_ROOT/bus.log"; }
wait_for "a ShowItems call for big.bin" 20 shown || cat "$LMR_UI_TEST_ROOT/bus.log" >&2
grep -B3 -F "file://$folder/big.bin" "$LMR_UI_TEST_ROOT/bus.log" | grep -q "member=ShowItems" ||
  fail "the call was not ShowItems: $(cat "$LMR_UI_TEST_ROOT/bus.log")"
# No file manager owns the name here: the folder is opened instead.
wait_for "the folder opened" 20 grep -qx "file://$folder" "$opened"
picture 2-hover "$errors"

echo "== a click beside the names does nothing"
calls=$(grep -c "member=ShowItems" "$LMR_UI_TEST_ROOT/bus.log")
xdotool mousemove $((wx + 400)) $((wy + 44)) sleep 0.3 click 1
sleep 1
(($(grep -c "member=ShowItems" "$LMR_UI_TEST_ROOT/bus.log") == calls)) || fail "a click on an error text revealed a file"

echo "== the tips link opens its page"
xdotool mousemove $((wx + 60)) $((wy + wh - 19)) sleep 0.3 click 1
wait_for "the tips page opened" 20 grep -qx "https://www.lumora-fennix.com/support/sync-errors" "$opened" ||
  cat "$opened" >&2

echo "== the sync-status window: the engine's tree"
dunstctl close-all
menu_item Down 4 "window_of '^Sync Status$'" || exit 1
tree=$(wait_for_window '^Sync Status$' 20) || exit 1
read -r tx ty tw th < <(geometry "$tree")
# The root row, then every row below it opened from the keyboard.
xdotool mousemove $((tx + 60)) $((ty + 40)) sleep 0.3 click 1 sleep 0.3 key asterisk
picture 2b-tree "$tree"

echo "== the quota raised: the file goes up at the next try and its row goes"
admin set-account "quota=107374182400" >/dev/null
wait_for_log "-[TransferFailedController removeErrorForPath:] - '$folder/big.bin'" 90
wait_for "big.bin on the service" 30 on_service big.bin
picture 3-after "$errors"
logged "removeErrorForPath:] - '$folder/link.txt'" && fail "the link's row went"
logged "removeErrorForPath:] - '$folder/pipe'" && fail "the FIFO's row went"
stop_app

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all transfer-error checks passed"
