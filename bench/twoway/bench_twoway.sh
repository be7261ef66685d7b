#!/usr/bin/env bash
# The engine end to end against the test sync service (both on loopback):
#   latency   time from a change made on the server to the file in place in
#             the sync folder (median over CHANGES changes), with
#             tarvik.remotepollinterval at its default and at 1 s;
#   download  first-run download of FILES files of SIZE bytes: files per
#             second, requests per file (the service's request log), peak
#             memory of the engine; then the service's own throughput for the
#             same GETs with curl; then the time of one pass over the synced
#             folder when nothing changed (the local rescan and compare).
#
#   bench/twoway/bench_twoway.sh [BUILD_DIR] [latency|download|all]
#   FILES=10000 SIZE=4096 CHANGES=20 (environment)
#
# Targets: >= 450 files/s first-run download, median < 3 s at the default
# poll interval, a pass over 10k synced files < 1.4 s. Use a Release build.
set -euo pipefail

build="${1:-build}"
what="${2:-all}"
FILES="${FILES:-10000}"
SIZE="${SIZE:-4096}"
CHANGES="${CHANGES:-20}"
service_bin="$build/tests/service/lmr-test-service"
driver_bin="$build/tools/engine-driver/lumora-engine-driver"
for b in "$service_bin" "$driver_bin"; do
  [[ -x "$b" ]] || { echo "missing $b (build the targets lmr-test-service and lumora-engine-driver)"; exit 1; }
done
command -v curl >/dev/null || { echo "curl is needed"; exit 1; }

work=$(mktemp -d /tmp/lmr-bench-twoway-XXXXXX)
service_pid=""
driver_pid=""
cleanup() {
  [[ -n "$driver_pid" ]] && kill -TERM "$driver_pid" 2>/dev/null && wait "$driver_pid" 2>/dev/null || true
  [[ -n "$service_pid" ]] && kill -TERM "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true
  if [[ -z "${KEEP:-}" ]]; then rm -rf "$work"; else echo "kept $work"; fi
}
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# wait_until SECONDS COMMAND...: polls the command every 20 ms.
wait_until() {
  local limit="$1"; shift
  local deadline=$(( $(date +%s) + limit ))
  until "$@"; do
    (( $(date +%s) < deadline )) || return 1
    sleep 0.02
  done
}

start_service() {
  "$service_bin" --state "$work/service" --port 0 --port-file "$work/port" \
    --request-log "$work/requests.jsonl" >"$work/service.out" 2>&1 &
  service_pid=$!
  wait_until 60 test -s "$work/port" || { echo "service did not start"; cat "$work/service.out"; exit 1; }
  port=$(cat "$work/port")
  token=$(cat "$work/service/token")
  base="https://127.0.0.1:$port"
}

# admin COMMAND QUERY [curl args...]
admin() {
  local cmd="$1" query="$2"; shift 2
  curl -sS --fail --cacert "$work/service/ca.pem" -H "Authorization: LMR $token" -H "Expect:" \
    -X POST "$base/admin/$cmd?$query" "$@" -o /dev/null
}

# start_driver NAME [VAR=value...]: a fresh engine on $work/NAME/sync.
start_driver() {
  local name="$1"; shift
  local home="$work/$name"
  mkdir -p "$home"
  env HOME="$home" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_STATE_HOME="$home/state" \
    SYNC_RELAYSOCKETPATH="$home/no-relay.sock" "$@" \
    "$driver_bin" --server "$base" --token "$token" --user bench --folder "$home/sync" \
    --ca-file "$work/service/ca.pem" >"$home/out" 2>"$home/err" &
  driver_pid=$!
  driver_home="$home"
  driver_started=$(now)
}
stop_driver() {
  kill -TERM "$driver_pid" 2>/dev/null || true
  wait "$driver_pid" 2>/dev/null || true
  driver_pid=""
}
driver_running() { grep -q "type=APP_STATE code=4 " "$driver_home/out"; }
file_is() { [[ -f "$1" ]] && [[ "$(cat "$1")" == "$2" ]]; }

latency_run() {
  local id="$1" label="$2" interval="$3"; shift 3
  start_driver "latency-$id" "$@"
  wait_until 60 driver_running || { echo "engine did not start"; cat "$driver_home/err"; exit 1; }
  admin create-folder "path=lat-$id"
  wait_until 60 test -d "$driver_home/sync/lat-$id" || { echo "folder did not arrive"; exit 1; }
  local i t0 t1 times=()
  for ((i = 1; i <= CHANGES; i++)); do
    # A change at a random moment of the poll cycle.
    sleep "$(awk -v r="$RANDOM" -v s="$interval" 'BEGIN { printf "%.3f", r / 32768 * s }')"
    local content="change $i of $label $RANDOM"
    t0=$(now)
    admin create-file "path=lat-$id/f$i.txt" --data-binary "$content"
    wait_until 120 file_is "$driver_home/sync/lat-$id/f$i.txt" "$content" || { echo "change $i did not arrive"; exit 1; }
    t1=$(now)
    times+=("$(elapsed "$t0" "$t1")")
  done
  stop_driver
  local med max
  med=$(printf '%s\n' "${times[@]}" | median)
  max=$(printf '%s\n' "${times[@]}" | sort -n | tail -1)
  printf 'latency  %-28s median %6.3f s  max %6.3f s  (%d changes)\n' "$label" "$med" "$max" "$CHANGES"
}

bench_latency() {
  latency_run default "default poll interval (5 s)" 5
  latency_run poll1 "tarvik.remotepollinterval=1" 1 TARVIK_REMOTEPOLLINTERVAL=1
}

# User plus system CPU seconds a process has used so far.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' "/proc/$1/stat"
}
count_files() { find "$1" -type f 2>/dev/null | wc -l; }
all_downloaded() { (( $(count_files "$driver_home/sync") >= FILES )); }
# Lines of the request log after line $1.
requests_since() { tail -n +"$(( $1 + 1 ))" "$work/requests.jsonl"; }

bench_download() {
  local folders=$(( (FILES + 99) / 100 ))
  # The server side: FILES distinct files in folders of 100, made over one
  # admin connection per curl run.
  awk -v n="$folders" -v base="$base" -v t="$token" -v ca="$work/service/ca.pem" 'BEGIN {
      for (d = 0; d < n; d++) {
        if (d) print "next"
        printf "url = \"%s/admin/create-folder?path=bench/d%03d\"\nrequest = POST\nheader = \"Authorization: LMR %s\"\ncacert = \"%s\"\noutput = /dev/null\n", base, d, t, ca
      } }' >"$work/folders.cfg"
  awk -v n="$FILES" -v size="$SIZE" -v base="$base" -v t="$token" -v ca="$work/service/ca.pem" 'BEGIN {
      pad = ""; while (length(pad) < size) pad = pad "abcdefghijklmnopqrstuvwxyz0123456789";
      for (i = 0; i < n; i++) {
        body = sprintf("file %08d ", i); body = body substr(pad, 1, size - length(body));
        if (i) print "next"
        printf "url = \"%s/admin/create-file?path=bench/d%03d/f%05d.bin\"\nheader = \"Authorization: LMR %s\"\nheader = \"Expect:\"\ncacert = \"%s\"\ndata-binary = \"%s\"\noutput = /dev/null\n", base, int(i / 100), i, t, ca, body
      } }' >"$work/files.cfg"
  local t0 t1
  t0=$(now)
  curl -sS --fail -K "$work/folders.cfg"
  curl -sS --fail -K "$work/files.cfg"
  t1=$(now)
  printf 'setup    %d files of %d bytes made on the service in %s s\n' "$FILES" "$SIZE" "$(elapsed "$t0" "$t1")"

  local before service_cpu0
  before=$(wc -l <"$work/requests.jsonl")
  service_cpu0=$(cpu_seconds "$service_pid")
  start_driver download ENGINEDRIVER_LOGLEVEL=INFO,sync:fs_scanner=DEBUG SYNC_LOCALSCANINTERVAL=2
  wait_until 600 all_downloaded || { echo "download did not finish: $(count_files "$driver_home/sync") files"; exit 1; }
  t1=$(now)
  local peak total gets seconds
  peak=$(awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$driver_pid/status")
  local engine_cpu service_cpu
  engine_cpu=$(cpu_seconds "$driver_pid")
  service_cpu=$(awk -v a="$service_cpu0" -v b="$(cpu_seconds "$service_pid")" 'BEGIN { printf "%.2f", b - a }')
  requests_since "$before" >"$work/run-requests.jsonl"
  total=$(wc -l <"$work/run-requests.jsonl")
  gets=$(grep -c '"method":"GET","target":"/data/api/files/[^"]*/data"' "$work/run-requests.jsonl" || true)
  seconds=$(elapsed "$driver_started" "$t1")
  printf 'download %d files in %s s from start: %s files/s; %d requests (%s per file, %d data GETs); peak memory %s MiB\n' \
    "$FILES" "$seconds" "$(awk -v n="$FILES" -v s="$seconds" 'BEGIN { printf "%.0f", n / s }')" "$total" \
    "$(awk -v n="$FILES" -v r="$total" 'BEGIN { printf "%.2f", r / n }')" "$gets" "$peak"
  # The engine's own view (its log, archives included): from the start of
  # the initial server scan to the last finished download.
  local logs=("$driver_home/state/Lumora Fennix/"lumora-fennix*.log)
  local scan_at done_at
  scan_at=$(cat "${logs[@]}" | grep -h "Performing initial server scan." | head -1 | awk '{ print $2 }')
  done_at=$(cat "${logs[@]}" | grep -h "Download job for item .* finished\." | awk '{ print $2 }' | sort | tail -1)
  if [[ -n "$scan_at" && -n "$done_at" ]]; then
    awk -v a="$scan_at" -v b="$done_at" -v n="$FILES" 'function s(t,  p) { split(t, p, ":"); return p[1] * 3600 + p[2] * 60 + p[3] }
      BEGIN { d = s(b) - s(a); if (d < 0) d += 86400; printf "         initial scan to last download: %.3f s, %.0f files/s (sign-in and start before it: see the total)\n", d, n / d }'
  fi
  printf '         CPU during the download: engine %s s, service %s s\n' "$engine_cpu" "$service_cpu"
  awk -F'"' '{ for (i = 1; i < NF; i++) if ($i == "method") m = $(i + 2); else if ($i == "target") { t = $(i + 2); split(t, p, "/"); key = m " " (p[4] == "files" && t ~ /\/data$/ ? "files/*/data" : p[4]); c[key]++ } } END { for (k in c) printf "         %6d %s\n", c[k], k }' \
    "$work/run-requests.jsonl" | sort -rn

  # One pass over the synced folder with nothing to do: the scans logged
  # after everything was in place (the last three).
  local log="$driver_home/state/Lumora Fennix/lumora-fennix.log"
  local scans_before
  scans_before=$(grep -c "Scan finished for path $driver_home/sync in" "$log" || true)
  scans_done() { (( $(grep -c "Scan finished for path $driver_home/sync in" "$log" || true) >= scans_before + 4 )); }
  wait_until 60 scans_done || echo "fewer rescans logged than expected"
  grep "Scan finished for path $driver_home/sync in" "$log" | tail -3 | sed 's/.* in \([0-9]*\) milliseconds.*/\1/' >"$work/passes"
  printf 'pass     over %d synced files, nothing to do: %s ms (median of the last 3 rescans: %s)\n' "$FILES" \
    "$(median <"$work/passes")" "$(tr '\n' ' ' <"$work/passes")"
  stop_driver

  # The service alone: the same data GETs with curl, one connection, then four.
  grep -o '"target":"/data/api/files/[^"]*/data"' "$work/run-requests.jsonl" | cut -d'"' -f4 |
    awk -v base="$base" -v t="$token" -v ca="$work/service/ca.pem" '{
      if (NR > 1) print "next"
      printf "url = \"%s%s\"\nheader = \"Authorization: LMR %s\"\nheader = \"Accept: application/octet-stream\"\ncacert = \"%s\"\noutput = /dev/null\n", base, $0, t, ca }' >"$work/gets.cfg"
  local n
  n=$(grep -c '^url' "$work/gets.cfg" || true)
  if (( n > 0 )); then
    t0=$(now); curl -sS --fail -K "$work/gets.cfg"; t1=$(now)
    printf 'service  %d data GETs by curl, 1 connection: %s s, %s GETs/s\n' "$n" "$(elapsed "$t0" "$t1")" \
      "$(awk -v n="$n" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", n / (b - a) }')"
    t0=$(now); curl -sS --no-progress-meter --fail --parallel --parallel-max 4 -K "$work/gets.cfg"; t1=$(now)
    printf 'service  %d data GETs by curl, 4 connections: %s s, %s GETs/s\n' "$n" "$(elapsed "$t0" "$t1")" \
      "$(awk -v n="$n" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", n / (b - a) }')"
  fi
}

start_service
echo "service $base, work folder $work, load $(cut -d' ' -f1-3 /proc/loadavg)"
case "$what" in
  latency) bench_latency ;;
  download) bench_download ;;
  all) bench_latency; bench_download ;;
  *) echo "unknown part $what"; exit 1 ;;
esac
