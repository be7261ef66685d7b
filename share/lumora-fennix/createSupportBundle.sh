#!/usr/bin/env bash
# Collects a support bundle: the application's log folder, the engine's
# snapshot files and facts about the system, zipped into one archive on the
# desktop. Never the stored credentials or the settings.
#
#   createSupportBundle.sh LOG_FOLDER SNAPSHOT_PATH DESKTOP_FOLDER ARCHIVE_NAME
set -euo pipefail

if [[ $# -ne 4 ]]; then
  echo "usage: $0 LOG_FOLDER SNAPSHOT_PATH DESKTOP_FOLDER ARCHIVE_NAME" >&2
  exit 2
fi
log_folder=$1
snapshot=$2
desktop=$3
name=$4
case "$name" in
  */* | "" | . | ..) echo "bad archive name: $name" >&2; exit 2 ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/lumora-support.XXXXXX")
trap 'rm -rf "$work"' EXIT
bundle="$work/support"
mkdir -p "$bundle/logs" "$bundle/snapshot"

if [[ -d "$log_folder" ]]; then
  cp -R -- "$log_folder"/. "$bundle/logs/" 2>/dev/null || true
fi
for f in "$snapshot" "$snapshot-wal" "$snapshot-shm"; do
  if [[ -f "$f" && ! -L "$f" ]]; then
    cp -- "$f" "$bundle/snapshot/"
  fi
done
{
  echo "date: $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
  echo "kernel: $(uname -srvmo 2>/dev/null || uname -a)"
  if [[ -r /etc/os-release ]]; then
    cat /etc/os-release
  fi
  echo
  echo "disk space:"
  df -h 2>/dev/null || true
  echo
  echo "memory:"
  free -h 2>/dev/null || true
} >"$bundle/system.txt"

mkdir -p -- "$desktop"
# Built beside the target under a temporary name and moved into place whole.
partial="$desktop/.$name.partial"
rm -f -- "$partial"
(cd "$work" && zip -q -r -y "$partial" support)
mv -f -- "$partial" "$desktop/$name"
echo "$desktop/$name"
