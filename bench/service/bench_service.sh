#!/usr/bin/env bash
# Throughput of the test sync service with curl: small requests per second
# (keep-alive, one and four clients) and MB/s for large downloads.
#   bench/service/bench_service.sh [path/to/lmr-test-service] [download MiB]
set -euo pipefail

prog=${1:-}
if [[ -z "$prog" ]]; then
  for d in build-service build build-lead; do
    if [[ -x "$d/tests/service/lmr-test-service" ]]; then prog="$d/tests/service/lmr-test-service"; break; fi
  done
fi
[[ -x "$prog" ]] || { echo "usage: $0 path/to/lmr-test-service [MiB]" >&2; exit 2; }
mib=${2:-512}

work=$(mktemp -d /tmp/lmr-service-bench-XXXXXX)
"$prog" --state "$work/state" --token bench >"$work/out" 2>"$work/err" &
pid=$!
cleanup() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
for _ in $(seq 100); do grep -q LISTENING "$work/out" 2>/dev/null && break; sleep 0.1; done
port=$(awk '/LISTENING/{print $2}' "$work/out")
base="https://127.0.0.1:$port"
c=(curl -s --cacert "$work/state/ca.pem" -H "Authorization: LMR bench")

# Small requests: the account document, N times over one kept-alive connection.
n=5000
for _ in $(seq $n); do echo "url = \"$base/data/api/account\""; echo "output = /dev/null"; done >"$work/urls"
t0=$(date +%s.%N)
"${c[@]}" -K "$work/urls"
t1=$(date +%s.%N)
echo "small requests, 1 client:  $(echo "$n / ($t1 - $t0)" | bc) requests/s"

t0=$(date +%s.%N)
pids=()
for _ in 1 2 3 4; do "${c[@]}" -K "$work/urls" & pids+=($!); done
wait "${pids[@]}"
t1=$(date +%s.%N)
echo "small requests, 4 clients: $(echo "4 * $n / ($t1 - $t0)" | bc) requests/s"

# Large download: one file of $mib MiB, fetched three times.
head -c $((mib * 1048576)) /dev/urandom >"$work/big"
"${c[@]}" -X POST --data-binary @"$work/big" "$base/admin/create-file?path=big.bin" >/dev/null
rm -f "$work/big"
data=$("${c[@]}" -X POST "$base/admin/item?path=big.bin" | sed 's/.*"uri":"\([^"]*\)".*/\1/')/data
for _ in 1 2 3; do
  speed=$("${c[@]}" -o /dev/null -w '%{speed_download}' "$data")
  echo "download of $mib MiB, 1 client: $(echo "$speed / 1048576" | bc) MiB/s"
done
t0=$(date +%s.%N)
pids=()
for _ in 1 2 3 4; do "${c[@]}" -o /dev/null "$data" & pids+=($!); done
wait "${pids[@]}"
t1=$(date +%s.%N)
echo "download of $mib MiB, 4 clients at once: $(echo "4 * $mib / ($t1 - $t0)" | bc) MiB/s in all"
echo "(load average: $(cut -d' ' -f1-3 /proc/loadavg))"
