#!/usr/bin/env bash
# The self-updater as processes (run inside session.sh): a bundle 1.0.0
# build 1 made from the built program is installed in ~/.local/opt; a package
# of build 2 (its own bundle.ini, the test key) waits for the next start as an
# automatic download leaves it. The start installs it from a private folder in
# Downloads, the new program waits for the old one to quit, replaces the
# bundle and starts it again: afterwards the install path says build 2, the
# old bundle is in the Trash, one copy runs and shows the agreement again.
#
# Refusals: a planted "Corvane-Lumora-Fennix-..." folder in Downloads is
# neither started nor touched; a cached package changed before the start
# starts nothing (the "Upgrade Failed." alert, the old copy keeps running);
# -zeltCopyBundleToPath naming the running bundle starts normally; a bundle
# in a folder that cannot be written (as root: a read-only bind mount) has no
# updater and installs nothing.
#
#   updater_app_test.sh CMAKE MAKE-BUNDLE-SCRIPT PROGRAM API-LIBRARY SHARE UPDATE-REPO SCREENSHOT
set -uo pipefail
cmake_command="$1" make_bundle="$2" program="$(readlink -f "$3")" api="$(readlink -f "$4")" share="$5"
repo_tool="$(readlink -f "$6")" shot="$(readlink -f "$7")"
shots="${LMR_SCREENSHOT_DIR:-$LMR_UI_TEST_ROOT/shots}"
mkdir -p "$shots"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
product=lumora-fennix-desktop-client-mac
work="$LMR_UI_TEST_ROOT/work"
opt="$HOME/.local/opt"
target="$opt/Lumora Fennix"
downloads="$HOME/Downloads"
settings="$XDG_CONFIG_HOME/Lumora Fennix/settings.conf"
engine_log="$XDG_STATE_HOME/Lumora Fennix/lumora-fennix.log"
mkdir -p "$work" "$opt" "$downloads" "$(dirname "$settings")"

source "$(dirname "${BASH_SOURCE[0]}")/bundle_copies.sh"
cleanup() {
  local p
  for p in $(ours); do kill -TERM "$p" 2>/dev/null; done
  sleep 1
  for p in $(ours); do kill -KILL "$p" 2>/dev/null; done
  cp "$engine_log" "$shots/updater-engine.log" 2>/dev/null
  mountpoint -q "$opt" 2>/dev/null && umount -l "$opt"
}
trap cleanup EXIT
wait_for() {  # wait_for WHAT SECONDS COMMAND...
  local what=$1 end=$((SECONDS + $2))
  shift 2
  until "$@" >/dev/null 2>&1; do
    if ((SECONDS >= end)); then
      fail "$what"
      return 1
    fi
    sleep 0.2
  done
}
logged() { grep -qF -- "$1" "$engine_log" 2>/dev/null; }
build_of() { sed -n 's/^build=//p' "$1/bundle.ini" 2>/dev/null; }
window_of() {  # window_of NAME: a shown window of one of our copies
  local p id
  for p in $(ours); do
    id=$(xdotool search --onlyvisible --pid "$p" --name "$1" 2>/dev/null | head -n1)
    [[ -n "$id" ]] && { echo "$id"; return 0; }
  done
  return 1
}
settings_with() {  # settings_with LINES...: the settings file anew
  { printf '[General]\neulaAccepted=true\nshouldInstallHelper=false\n'; printf '%s\n' "$@"; } >"$settings"
}

echo "== the two bundles and the signed package"
"$repo_tool" keygen "$work/key.pem" "$work/key.pub" || exit 1
for build in 1 2; do
  "$cmake_command" -DPROGRAM="$program" -DAPI_LIBRARY="$api" -DSHARE="$share" -DOUT="$work/b$build" \
    -DIDENTIFIER=com.corvane.LumoraFennix -DVERSION=1.0.0 -DBUILD=$build -DPUBLIC_KEY="$work/key.pub" \
    -P "$make_bundle" >/dev/null || exit 1
done
mv "$work/b1/Corvane-Lumora-Fennix-1.0.0-1/Lumora Fennix" "$target" || exit 1
zip="$work/b2/Corvane-Lumora-Fennix-1.0.0-2.zip"
"$repo_tool" publish --key "$work/key.pem" --repo "$work/repo" --product $product --version 1.0.0 --build 2 "$zip" ||
  exit 1
# Where an automatic download leaves it: the package with the signed index beside it.
cache="$work/cache"
mkdir -p -m 700 "$cache"
package="$cache/Corvane-Lumora-Fennix-1.0.0-2.zip"
cp "$zip" "$package"
cp "$work/repo/$product/latest.json" "$package.json"
cp "$work/repo/$product/latest.json.sig" "$package.json.sig"
# A planted folder of the package's name in Downloads.
planted="$downloads/Corvane-Lumora-Fennix-1.0.0-2/Lumora Fennix"
mkdir -p "$planted/bin"
printf '#!/bin/sh\necho planted >"%s/planted-ran"\n' "$LMR_UI_TEST_ROOT" >"$planted/bin/LumoraFennix"
chmod +x "$planted/bin/LumoraFennix"
planted_sum=$(find "$downloads/Corvane-Lumora-Fennix-1.0.0-2" -type f -exec sha256sum {} + | sort)

echo "== the changed cached package: nothing starts, the alert"
cp "$package" "$work/package.good"
printf 'X' | dd of="$package" bs=1 seek=1000 conv=notrunc 2>/dev/null
settings_with "zeltDownloadedUpdateVersion=1.0.0-2" "zeltDownloadedUpdatePath=$package"
"$target/bin/LumoraFennix" >"$LMR_UI_TEST_ROOT/changed.log" 2>&1 &
wait_for "the changed package was installed" 60 logged "is not the one signed for 1.0.0-2"
if wait_for "the alert window" 30 window_of "^Lumora Fennix$"; then
  sleep 0.5
  "$shot" "$shots/updater-1-changed-package.png"
fi
grep -q "Alert: Upgrade Failed. The upgrade package could not be verified" "$LMR_UI_TEST_ROOT/changed.log" ||
  fail "no 'Upgrade Failed.' alert: $(grep Alert "$LMR_UI_TEST_ROOT/changed.log")"
grep -q '^zeltDownloadedUpdatePath' "$settings" && fail "the waiting package's keys stayed"
one_copy || fail "not one copy running after the refused install: $(ours)"
[[ $(build_of "$target") == 1 ]] || fail "the install path changed: build $(build_of "$target")"
stop_ours
cp "$work/package.good" "$package"

echo "== the install at the next start, the swap and the relaunch"
settings_with "zeltDownloadedUpdateVersion=1.0.0-2" "zeltDownloadedUpdatePath=$package"
"$target/bin/LumoraFennix" >"$LMR_UI_TEST_ROOT/old.log" 2>&1 &
old_pid=$!
wait_for "the install path says build 2" 120 bash -c '[[ $(sed -n "s/^build=//p" "$1/bundle.ini") == 2 ]]' _ "$target"
wait "$old_pid" 2>/dev/null
# Start-up lines before the engine's log exists go to the system log (and
# standard error, which the started copies share with the first).
upgrades() { grep -cF "+[ZeltUpdater upgradeInProgress] - Trying to upgrade '$target'" "$LMR_UI_TEST_ROOT/old.log"; }
two_upgrades() { (($(upgrades) >= 2)); }
wait_for "the new copy and the relaunched one both upgrading '$target'" 60 two_upgrades ||
  sed 's/^/    /' "$LMR_UI_TEST_ROOT/old.log" | tail -20 >&2
# The relaunch: one copy, from the install path, showing the agreement again.
wait_for "one copy running" 60 one_copy
pid=$(ours | head -n1)
[[ $(readlink "/proc/$pid/exe") == "$target/bin/LumoraFennix" ]] ||
  fail "the copy runs from $(readlink "/proc/$pid/exe")"
if wait_for "the agreement after the swap" 60 window_of "License Agreement"; then
  sleep 0.5
  "$shot" "$shots/updater-2-relaunched.png"
fi
grep -q '^eulaAccepted' "$settings" && fail "eulaAccepted stayed after the swap"
trashed=$(grep -l '^build=1$' "$XDG_DATA_HOME"/Trash/files/*/bundle.ini 2>/dev/null | head -n1)
[[ -n "$trashed" ]] || fail "the old bundle is not in the Trash: $(ls "$XDG_DATA_HOME/Trash/files" 2>&1)"
[[ -z "$(ls -A "$opt" | grep -v '^Lumora Fennix$')" ]] || fail "left beside the target: $(ls -A "$opt")"
[[ -e "$LMR_UI_TEST_ROOT/planted-ran" ]] && fail "the planted program ran"
[[ $(find "$downloads/Corvane-Lumora-Fennix-1.0.0-2" -type f -exec sha256sum {} + | sort) == "$planted_sum" ]] ||
  fail "the planted folder changed"
ls -A "$downloads" | grep -q '^\.lumora-fennix-update-' && fail "the install's folder stayed: $(ls -A "$downloads")"
stop_ours

grep -q "no self-updater" "$engine_log" && fail "an installed bundle had no updater: $(grep "no self-updater" "$engine_log")"
if [[ $(id -u) -eq 0 ]]; then
  # (A folder that turns read-only between the install and the swap is the
  # swap test's case in ui_updater_test.)
  echo "== a bundle in a folder that cannot be written: no updater, nothing installed"
  settings_with "zeltDownloadedUpdateVersion=1.0.0-2" "zeltDownloadedUpdatePath=$package"
  sed -i 's/^build=2$/build=1/' "$target/bundle.ini"
  mount --bind "$opt" "$opt" && mount -o remount,bind,ro "$opt" || fail "no read-only bind mount"
  "$target/bin/LumoraFennix" >"$LMR_UI_TEST_ROOT/readonly.log" 2>&1 &
  wait_for "the updater refused" 60 logged "no self-updater: '$target' or the folder holding it is not writable"
  sleep 2
  one_copy || fail "not one copy running: $(ours)"
  [[ $(build_of "$target") == 1 ]] || fail "the target changed: build $(build_of "$target")"
  grep -q '^zeltDownloadedUpdatePath' "$settings" || fail "the waiting package's keys went without an updater"
  ls -A "$downloads" | grep -q '^\.lumora-fennix-update-' && fail "an install started: $(ls -A "$downloads")"
  stop_ours
  umount "$opt" || umount -l "$opt"
  sed -i 's/^build=1$/build=2/' "$target/bundle.ini"
fi

echo "== naming the running bundle: a normal start"
settings_with
"$target/bin/LumoraFennix" -zeltCopyBundleToPath "$target" >"$LMR_UI_TEST_ROOT/same.log" 2>&1 &
same_seen() { grep -qF "Trying to upgrade '$target'" "$LMR_UI_TEST_ROOT/same.log"; }
wait_for "the upgrade argument was read" 60 same_seen
wait_for "a window of the normal start" 60 window_of "License Agreement|Lumora Fennix server"
one_copy || fail "the copy did not keep running: $(ours)"
[[ $(build_of "$target") == 2 ]] || fail "the bundle changed: build $(build_of "$target")"
stop_ours


if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all updater checks passed"
