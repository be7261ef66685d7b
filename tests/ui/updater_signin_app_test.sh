#!/usr/bin/env bash
# The self-updater from a real sign-in, as processes (run inside session.sh;
# app_lib.sh adds gnome-keyring and the test services, whose port also serves
# the update repository under /zelt/). A bundle 1.0.0 build 1 of the built
# program is installed in ~/.local/opt; the repository offers build 2 (its
# own bundle.ini, the test key).
# - Automatic: a new user signs in on the web page; the check that follows
#   downloads build 2 and stores its keys; the restart installs it from a
#   private folder, the new copy waits for the old one, swaps and relaunches:
#   build 2 at the install path, the old bundle in the Trash, one copy.
# - "Install Now": build 1 again, signed in silently while the repository
#   offers nothing newer; then build 2 is published and the tray menu's
#   "Check for Updates..." opens the dialog (screenshot, its texts), Install
#   Now downloads ("Downloading Update (n%)", "Verifying Update (n%)"),
#   installs, swaps and relaunches build 2.
#
#   updater_signin_app_test.sh CMAKE MAKE-BUNDLE-SCRIPT PROGRAM API-LIBRARY SHARE UPDATE-REPO IDENTITY SCREENSHOT
set -uo pipefail
cmake_command="$1" make_bundle="$2" program="$(readlink -f "$3")" api="$(readlink -f "$4")" share="$5"
repo_tool="$(readlink -f "$6")" identity="$(readlink -f "$7")" shot="$(readlink -f "$8")"
prefix=updater-signin
product=lumora-fennix-desktop-client-mac
work="$LMR_UI_TEST_ROOT/work"
opt="$HOME/.local/opt"
target="$opt/Lumora Fennix"
app="$target/bin/LumoraFennix"
mkdir -p "$work" "$opt" "$HOME/Downloads"
source "$(dirname "${BASH_SOURCE[0]}")/app_lib.sh"

source "$(dirname "${BASH_SOURCE[0]}")/bundle_copies.sh"
stop_copies() {
  stop_ours
  wait "$app_pid" 2>/dev/null
  app_pid=""
  rm -f "$XDG_RUNTIME_DIR/com.corvane.LumoraFennix.lock"
}
cleanup() {
  local p
  for p in $(ours); do kill -KILL "$p" 2>/dev/null; done
  app_lib_cleanup
}
trap cleanup EXIT
build_of() { sed -n 's/^build=//p' "$1/bundle.ini" 2>/dev/null; }
has_build_2() { [[ $(build_of "$target") == 2 ]]; }
trashed_build_1() { grep -lx 'build=1' "$XDG_DATA_HOME"/Trash/files/*/bundle.ini 2>/dev/null | wc -l; }
# zelt_gets FILE: the service's GETs of the repository's FILE.
zelt_gets() { admin requests | grep -o "\"method\":\"GET\",\"target\":\"/zelt/$product/$1\"" | wc -l; }
# the relaunch: the old copy gone, build 2 at the install path running alone.
relaunched() {
  wait_for "the install path says build 2" 120 has_build_2 || return 1
  # The new copy and the relaunched one both log it (to standard error, which
  # the started copies share with the first): then the new copy is quitting.
  upgrades() { (($(grep -cF "+[ZeltUpdater upgradeInProgress] - Trying to upgrade '$target'" "$app_log") >= 2)); }
  wait_for "the new copy and the relaunched one both upgrading '$target'" 60 upgrades ||
    { tail -20 "$app_log" | sed 's/^/    /' >&2; return 1; }
  wait_for "one copy running" 60 one_copy || { fail "copies: $(ours)"; return 1; }
  local pid
  pid=$(ours | head -n1)
  [[ $(readlink "/proc/$pid/exe") == "$app" ]] || fail "the copy runs from $(readlink "/proc/$pid/exe")"
  [[ -z "$(ls -A "$opt" | grep -v '^Lumora Fennix$')" ]] || fail "left beside the target: $(ls -A "$opt")"
  ls -A "$HOME/Downloads" | grep -q '^\.lumora-fennix-update-' &&
    fail "the install's folder stayed: $(ls -A "$HOME/Downloads")"
  app_pid=$pid
}

echo "== the two bundles, the signed packages"
"$repo_tool" keygen "$work/key.pem" "$work/key.pub" || exit 1
for build in 1 2; do
  "$cmake_command" -DPROGRAM="$program" -DAPI_LIBRARY="$api" -DSHARE="$share" -DOUT="$work/b$build" \
    -DIDENTIFIER=com.corvane.LumoraFennix -DVERSION=1.0.0 -DBUILD=$build -DPUBLIC_KEY="$work/key.pub" \
    -P "$make_bundle" >/dev/null || exit 1
  "$repo_tool" publish --key "$work/key.pem" --repo "$work/repo$build" --product $product --version 1.0.0 \
    --build $build "$work/b$build/Corvane-Lumora-Fennix-1.0.0-$build.zip" || exit 1
done
cp -a "$work/b1/Corvane-Lumora-Fennix-1.0.0-1/Lumora Fennix" "$target" || exit 1
app_lib_start
# offer BUILD: the repository's index becomes the one offering BUILD (the
# package first, then the index and its signature, each renamed into place).
offer() {
  local dir="$state/zelt/$product" f
  mkdir -p "$dir"
  for f in "Corvane-Lumora-Fennix-1.0.0-$1.zip" latest.json.sig latest.json; do
    cp "$work/repo$1/$product/$f" "$dir/.$f" && mv "$dir/.$f" "$dir/$f"
  done
}
offer 2
curl -sf --cacert "$state/ca.pem" "https://127.0.0.1:$port/zelt/$product/latest.json" | grep -q '"build":[[:space:]]*2,' ||
  { fail "the service does not serve the repository"; exit 1; }

echo "== automatic: the web sign-in, the check, the download"
start_app first
sign_in || exit 1
wait_for_log "ZeltConnectCallback - Upgrade to 2 is available" 60
wait_for "the downloaded package's keys" 60 grep -q '^zeltDownloadedUpdatePath=' "$settings"
grep -q '^zeltDownloadedUpdateVersion=1.0.0-2$' "$settings" ||
  fail "zeltDownloadedUpdateVersion: $(grep zeltDownloaded "$settings")"
(($(zelt_gets latest.json.sig) >= 1)) || fail "no signature fetched from the service's /zelt/"
[[ $(build_of "$target") == 1 ]] || fail "installed before the restart"
stop_app

# old_copy_first: while the copy that installs runs, the install path keeps build 1.
old_copy_first() {
  local end=$((SECONDS + 60))
  while app_running; do
    has_build_2 && { fail "swapped while the old copy was running"; return 1; }
    ((SECONDS >= end)) && { fail "the old copy did not quit within 60s"; return 1; }
    sleep 0.1
  done
  grep -qF "Upgrade in progress waiting for other app to quit" "$app_log" ||
    echo "note: the new copy found the old one gone (no waiting line)"
}

echo "== automatic: the restart installs, the new copy waits, swaps and relaunches"
start_app restart
old_copy_first
relaunched
(($(trashed_build_1) == 1)) || fail "the old bundle is not in the Trash: $(ls "$XDG_DATA_HOME/Trash/files" 2>&1)"
grep -q '^zeltDownloaded' "$settings" && fail "the package's keys stayed after the install"
picture auto-relaunched
stop_copies

echo "== Install Now: build 1 again, signed in silently, nothing newer offered"
rm -rf "$target" && cp -a "$work/b1/Corvane-Lumora-Fennix-1.0.0-1/Lumora Fennix" "$target" || exit 1
grep -q '^eulaAccepted=' "$settings" || sed -i 's/^\[General\]$/[General]\neulaAccepted=true/' "$settings"
offer 1
sigs=$(zelt_gets latest.json.sig)
logins=$(log_count "logged in with lumora user name 'alice'")
start_app user
wait_for_more "logged in with lumora user name 'alice'" "$logins" 60 || exit 1
zelt_checked() { (($(zelt_gets latest.json.sig) > sigs)); }
wait_for "the check after the silent sign-in" 60 zelt_checked || exit 1
offer 2
grep -q '^zeltDownloaded' "$settings" && fail "build 1 offered, yet a download"

echo "== the tray menu's Check for Updates..., the dialog"
dialog_open() { logged "-[AppController confirmUpgrade:] - New Lumora Fennix version available."; }
# From the bottom: Quit, Preferences..., About, then the update item.
menu_item Up 4 dialog_open || exit 1
logged "-[AppController confirmUpgrade:] - New Lumora Fennix version available. Version 1.0.0 build 2 available." ||
  fail "the dialog's texts: $(grep -F "confirmUpgrade:" "$engine_log")"
dialog=$(window_of '^Lumora Fennix$' 120) || { fail "no dialog window"; exit 1; }
picture dialog "$dialog"
downloads=$(log_count "update status 2: Downloading Update (")
verifying=$(log_count "update status 3: Verifying Update (")
# Install Now is the default button (the first from the left, third from the right).
answer_alert "$dialog" "more_than 'update status 2: Downloading Update (' $downloads" 2 || exit 1
wait_for_more "update status 3: Verifying Update (" "$verifying" 60
old_copy_first
relaunched
(($(trashed_build_1) == 2)) || fail "the second old bundle is not in the Trash: $(ls "$XDG_DATA_HOME/Trash/files" 2>&1)"
picture user-relaunched
stop_copies

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all updater sign-in checks passed"
