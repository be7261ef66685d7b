#!/bin/sh
# Usage: no_openssl_names.sh LIBRARY.a LIBSSL LIBCRYPTO
# Fails when the static library defines a symbol that libssl or libcrypto
# exports (the library would then interpose on OpenSSL for the whole process).
set -eu
lib=$1; shift
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
nm --defined-only "$lib" | awk 'NF == 3 && $2 ~ /[A-Z]/ {print $3}' | sort -u > "$tmp/ours"
[ -s "$tmp/ours" ] || { echo "no symbols found in $lib"; exit 1; }
for so in "$@"; do nm -D --defined-only "$so"; done | awk '{print $NF}' | sed 's/@.*//' | sort -u > "$tmp/openssl"
[ -s "$tmp/openssl" ] || { echo "no OpenSSL symbols found"; exit 1; }
clash=$(comm -12 "$tmp/ours" "$tmp/openssl")
if [ -n "$clash" ]; then
  echo "OpenSSL names defined in $lib:"; echo "$clash"; exit 1
fi
echo "$(wc -l < "$tmp/ours") symbols, none of them OpenSSL's"
