#!/usr/bin/env bash
# Soak: runs many seeds of the randomised two-engine runs in parallel and
# keeps the report of every failing seed.
#
#   tools/soak/soak.sh [options] FIRST_SEED COUNT
#     -b DIR    build folder with lmr-test-service and lumora-engine-driver
#               (default: build; built there when missing)
#     -j N      runs at once (default 6; each run is three mostly idle processes)
#     -m MODE   twoway (default) or local
#     -o N      operations per run (default 20)
#     -x LIST   operation kinds to leave out (see random_sync.py --help)
#     -s SECS   settle: after each operation wait for SECS quiet seconds
#     -a ARGS   further arguments for random_sync.py (e.g. "--quiet 3 --idle 3")
#     -r DIR    results folder (default soak-results/<date>)
#
# The results folder gets one line per seed in results.txt ("SEED n ok" or
# "SEED n FAILED ..."), the full report of each failing seed in
# failed/seed-<n>.txt (with the command that repeats it), and summary.txt.
# Run folders of failing seeds are kept under the results folder's runs/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

build=build
jobs=6
mode=twoway
ops=20
exclude=""
results=""
settle=""
extra=""
while getopts "b:j:m:o:x:r:s:a:" opt; do
  case "$opt" in
    b) build="$OPTARG" ;;
    j) jobs="$OPTARG" ;;
    m) mode="$OPTARG" ;;
    o) ops="$OPTARG" ;;
    x) exclude="$OPTARG" ;;
    r) results="$OPTARG" ;;
    s) settle="$OPTARG" ;;
    a) extra="$OPTARG" ;;
    *) sed -n 2,20p "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -ne 2 ]; then
  sed -n 2,20p "$0"
  exit 2
fi
first="$1"
count="$2"
results="${results:-soak-results/$(date -u +%Y%m%d-%H%M%S)}"
service="$build/tests/service/lmr-test-service"
driver="$build/tools/engine-driver/lumora-engine-driver"
if [ ! -x "$service" ] || [ ! -x "$driver" ]; then
  source tools/build-common.sh
  [ -f "$build/build.ninja" ] || lmr_configure "$build" RelWithDebInfo
  cmake --build "$build" --target lmr-test-service lumora-engine-driver -j "$(lmr_jobs)"
fi
mkdir -p "$results/failed" "$results/runs"
results="$(cd "$results" && pwd)"
: >"$results/results.txt"

run_seed() {
  local seed="$1"
  local out="$results/runs/seed-$seed.txt"
  local args=(--service "$service" --driver "$driver" --mode "$mode" --ops "$ops" --seed "$seed"
              --work "$results/runs")
  [ -n "$exclude" ] && args+=(--exclude "$exclude")
  [ -n "$settle" ] && args+=(--settle "$settle")
  # shellcheck disable=SC2206
  [ -n "$extra" ] && args+=($extra)
  if timeout 900 python3 tests/random/random_sync.py "${args[@]}" >"$out" 2>&1; then
    grep -h '^SEED' "$out" >>"$results/results.txt" || echo "SEED $seed ok" >>"$results/results.txt"
    rm -f "$out"
  else
    grep -h '^SEED' "$out" >>"$results/results.txt" || echo "SEED $seed FAILED (no report, status $?)" >>"$results/results.txt"
    mv "$out" "$results/failed/seed-$seed.txt"
  fi
}
export -f run_seed
export results service driver mode ops exclude settle extra

start=$(date +%s)
seq "$first" $((first + count - 1)) | xargs -P "$jobs" -I{} bash -c 'run_seed {}'
end=$(date +%s)

ok=$(grep -c ' ok ' "$results/results.txt" || true)
bad=$(grep -c ' FAILED' "$results/results.txt" || true)
{
  echo "seeds $first..$((first + count - 1)) mode $mode ops $ops exclude '${exclude}' settle '${settle}' args '${extra}'"
  echo "ran $((ok + bad)) seeds in $((end - start)) s with $jobs at once: $ok ok, $bad failed"
  grep ' FAILED' "$results/results.txt" | sort -n -k2 || true
} | tee "$results/summary.txt"
[ "$bad" -eq 0 ]
