#!/usr/bin/env bash
# Compares the dynamic symbols that liblumora-api defines with api/exports.txt:
# nothing extra (no OpenSSL, cJSON, libxml2 or C++ runtime symbol, no internal
# function), nothing missing.
#   abi_check.sh LIBRARY EXPORTS_TXT
set -euo pipefail
lib="$1"
list="$2"
actual="$(nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | LC_ALL=C sort -u)"
expected="$(grep -v '^#' "$list" | awk 'NF {print $1}' | LC_ALL=C sort -u)"
status=0
extra="$(LC_ALL=C comm -23 <(echo "$actual") <(echo "$expected"))"
missing="$(LC_ALL=C comm -13 <(echo "$actual") <(echo "$expected"))"
if [ -n "$extra" ]; then
  echo "exported but not listed:"; echo "$extra" | sed 's/^/  /'; status=1
fi
if [ -n "$missing" ]; then
  echo "listed but not exported:"; echo "$missing" | sed 's/^/  /'; status=1
fi
dupes="$(grep -v '^#' "$list" | awk 'NF {print $1}' | LC_ALL=C sort | uniq -d)"
if [ -n "$dupes" ]; then
  echo "listed twice:"; echo "$dupes" | sed 's/^/  /'; status=1
fi
echo "$(echo "$actual" | grep -c .) exports checked"
exit $status
