#!/usr/bin/env bash
# Installs what is missing, builds the project (Release) and runs the main job:
# the test sync service on 127.0.0.1 and one sync engine keeping a folder in
# step with it, until Ctrl-C stops both.
#
#   ./run.sh [FOLDER]        FOLDER defaults to ~/Lumora
#
# The service keeps its files in LUMORA_SERVICE_STATE (default: "Lumora Fennix
# test service" under XDG_DATA_HOME) and listens on the port it used before
# (LUMORA_SERVICE_PORT overrides; a free one the first time). The engine keeps
# its snapshot, caches and log in the usual XDG folders. Engine settings come
# from the environment, e.g. TARVIK_REMOTEPOLLINTERVAL=1 ./run.sh
set -euo pipefail
# The folder as the user named it, relative to where they are.
folder="${1:-$HOME/Lumora}"
[[ "$folder" == /* ]] || folder="$PWD/$folder"
cd "$(dirname "${BASH_SOURCE[0]}")"
bash deps/install.sh
source tools/build-common.sh
lmr_configure build Release
lmr_build build

if [[ -x build/ui/LumoraFennix ]]; then
  exec build/ui/LumoraFennix "$@"
fi

data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
state="${LUMORA_SERVICE_STATE:-$data_home/Lumora Fennix test service}"
mkdir -p "$state"
service=build/tests/service/lmr-test-service
driver=build/tools/engine-driver/lumora-engine-driver

# The engine remembers the service's addresses: keep the port across runs.
port="${LUMORA_SERVICE_PORT:-}"
if [[ -z "$port" && -s "$state/port" ]]; then
  port=$(cat "$state/port")
fi
port="${port:-0}"

service_pid=""
driver_pid=""
stop_all() {
  trap - INT TERM
  echo
  if [[ -n "$driver_pid" ]] && kill -0 "$driver_pid" 2>/dev/null; then
    echo "Stopping the engine..."
    kill -TERM "$driver_pid" 2>/dev/null || true
    wait "$driver_pid" 2>/dev/null || true
  fi
  if [[ -n "$service_pid" ]] && kill -0 "$service_pid" 2>/dev/null; then
    echo "Stopping the test sync service..."
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  echo "Stopped."
}
trap 'stop_all; exit 0' INT TERM

start_service() {
  rm -f "$state/port.new"
  # Its own session: Ctrl-C reaches this script only, which stops the two in order.
  setsid "$service" --state "$state" --port "$1" --port-file "$state/port.new" \
    >>"$state/service.log" 2>&1 &
  service_pid=$!
  for _ in $(seq 300); do
    [[ -s "$state/port.new" ]] && return 0
    kill -0 "$service_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
if ! start_service "$port"; then
  if [[ "$port" != 0 ]]; then
    echo "Port $port is not available; the service takes a free one."
    wait "$service_pid" 2>/dev/null || true
    start_service 0 || { echo "The test sync service did not start; see $state/service.log"; exit 1; }
  else
    echo "The test sync service did not start; see $state/service.log"
    exit 1
  fi
fi
mv "$state/port.new" "$state/port"
port=$(cat "$state/port")
token=$(cat "$state/token")
base="https://127.0.0.1:$port"

cat <<TEXT

Test sync service: $base  (service root $base/data/api)
  state folder  $state   (log: service.log)
  CA            $state/ca.pem
  token         in $state/token
  a change "from another device":
    curl --cacert "$state/ca.pem" -H "Authorization: LMR \$(cat '$state/token')" \\
      -X POST "$base/admin/create-file?path=Docs/hello.txt" --data-binary 'Hello'
  the server's tree:
    curl --cacert "$state/ca.pem" -H "Authorization: LMR \$(cat '$state/token')" -X POST "$base/admin/tree"
Sync folder:       $folder
Engine log:        ${XDG_STATE_HOME:-$HOME/.local/state}/Lumora Fennix/lumora-fennix.log
Press Ctrl-C to stop both.

TEXT

setsid "$driver" --server "$base" --token "$token" --user "${USER:-$(id -un)}" --folder "$folder" \
  --ca-file "$state/ca.pem" &
driver_pid=$!
status=0
wait "$driver_pid" || status=$?
driver_pid=""
if [[ $status -ne 0 ]]; then
  echo "The engine ended with status $status."
fi
stop_all
exit "$status"
