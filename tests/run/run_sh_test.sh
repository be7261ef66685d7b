#!/usr/bin/env bash
# ./run.sh stops everything it started, however it ends: a closed terminal
# (SIGHUP) or a kill (SIGTERM). (SIGINT cannot be tried from here: a shell
# started in the background ignores it.) Each run starts the main job on
# the programs of this build, waits until the engine runs, signals the script
# and checks that the script and every process it started are gone.
#   run_sh_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2
for b in tests/service/lmr-test-service tools/engine-driver/lumora-engine-driver; do
  [[ -x "$build/$b" ]] || { echo "FAIL: $build/$b is not built"; exit 1; }
done
work=$(mktemp -d /tmp/lmr-run-sh-XXXXXX)
run_pid=""
children=()
cleanup() {
  [[ -n "$run_pid" ]] && kill -KILL "$run_pid" 2>/dev/null
  for p in "${children[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- output of run.sh:"; cat "$work/out" 2>/dev/null; exit 1; }

# wait_for SECONDS WHAT COMMAND...: polls every 50 ms until the command holds.
wait_for() {
  local limit=$1 what=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}
alive() { kill -0 "$1" 2>/dev/null; }
none_alive() {
  local p
  for p in "$@"; do alive "$p" && return 1; done
  return 0
}

for sig in HUP TERM; do
  home="$work/$sig"
  mkdir -p "$home"
  : >"$work/out"
  # A session of its own, as from a terminal; the relay socket is this run's.
  env HOME="$home" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_STATE_HOME="$home/state" \
    LUMORA_SERVICE_STATE="$home/service" SYNC_RELAYSOCKETPATH="$home/relay.sock" LUMORA_RUN_BUILD="$build" LUMORA_RUN_ENGINE=1 \
    setsid bash "$src/run.sh" "$home/sync" >"$work/out" 2>&1 </dev/null &
  run_pid=$!
  wait_for 90 "the engine" grep -q "type=APP_STATE code=4 " "$work/out" || fail "$sig: the engine did not reach state 4"
  mapfile -t children < <(ps -o pid= --ppid "$run_pid" | tr -d ' ')
  ((${#children[@]} >= 2)) || fail "$sig: expected the service and the engine as children, saw: ${children[*]}"
  kill -"$sig" "$run_pid"
  wait_for 60 "run.sh" bash -c "! kill -0 $run_pid 2>/dev/null" || fail "$sig: run.sh still runs 60 s after SIG$sig"
  wait "$run_pid" 2>/dev/null
  run_pid=""
  wait_for 30 "the children" none_alive "${children[@]}" ||
    fail "$sig: still running after SIG$sig: $(ps -o pid=,args= -p "$(IFS=,; echo "${children[*]}")")"
  grep -q "Stopped." "$work/out" || fail "$sig: no stop message"
  children=()
  echo "SIG$sig: run.sh stopped its children"
done
echo "run.sh stops what it started"
