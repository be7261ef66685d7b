#!/usr/bin/env bash
# The service from a shell: start the program, drive it with curl through the
# admin endpoint and the protocol, stop it.
#   shell_test.sh path/to/lmr-test-service
set -euo pipefail
prog=$1
work=$(mktemp -d /tmp/lmr-service-shell-XXXXXX)
"$prog" --state "$work/state" --token shell --port-file "$work/port" --ca-out "$work/ca.pem" >"$work/out" 2>"$work/err" &
pid=$!
cleanup() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
for _ in $(seq 300); do [[ -s "$work/port" ]] && break; sleep 0.1; done
port=$(cat "$work/port")
base="https://127.0.0.1:$port"
c=(curl -sS --cacert "$work/ca.pem" -H "Authorization: LMR shell")
fail() { echo "FAIL: $*" >&2; exit 1; }

[[ "$(curl -s -o /dev/null -w '%{http_code}' --cacert "$work/ca.pem" "$base/data/api")" == 401 ]] || fail "no 401 without the token"
printf 'hello' | "${c[@]}" -X POST --data-binary @- "$base/admin/create-file?path=Docs/a.txt&mtime=1500" >"$work/item"
grep -q '"name":"a.txt"' "$work/item" || fail "create-file: $(cat "$work/item")"
uri=$(sed 's/.*"uri":"\([^"]*\)".*/\1/' "$work/item")
"${c[@]}" "$uri" | grep -q 'mtime="1500"' || fail "file document"
[[ "$("${c[@]}" "$uri/data")" == hello ]] || fail "content"

"${c[@]}" -X POST "$base/admin/fault?path=/data/api/files/*&status=503&times=1" >/dev/null
[[ "$("${c[@]}" -o /dev/null -w '%{http_code}' "$uri")" == 503 ]] || fail "fault"
[[ "$("${c[@]}" -o /dev/null -w '%{http_code}' "$uri")" == 200 ]] || fail "fault applied twice"
log=$("${c[@]}" -X POST "$base/admin/requests")
[[ $(grep -o '"fault":"status"' <<<"$log" | wc -l) == 1 ]] || fail "request log: $log"

kill "$pid"
wait "$pid" || fail "the program did not exit cleanly"
echo "shell use works"
