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
#
# The engine watches the folder through evtrelayd: when none answers at its
# socket (SYNC_RELAYSOCKETPATH, default /var/run/evtrelayd) and the script
# runs as root, it starts one for the session (through systemd when systemd
# runs, else the program itself) and stops it with the rest. Without it the
# engine polls the folder.
#
# With a display (DISPLAY or WAYLAND_DISPLAY) the desktop application runs in
# place of the bare engine: the same service also answers as the identity
# service, on the organisation host acme.localhost, and the script prints the
# address to type into the application's panel. LUMORA_RUN_ENGINE=1 runs the
# bare engine all the same.
#
# LUMORA_RUN_BUILD=DIR runs the programs already built in DIR, without
# installing packages or building.
set -euo pipefail
# The folder as the user named it, relative to where they are.
folder="${1:-$HOME/Lumora}"
[[ "$folder" == /* ]] || folder="$PWD/$folder"
cd "$(dirname "${BASH_SOURCE[0]}")"
build="${LUMORA_RUN_BUILD:-}"
if [[ -z "$build" ]]; then
  build=build
  bash deps/install.sh
  source tools/build-common.sh
  lmr_configure build Release
  lmr_build build
fi

data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
state="${LUMORA_SERVICE_STATE:-$data_home/Lumora Fennix test service}"
mkdir -p "$state"
service="$build/tests/service/lmr-test-service"
driver="$build/tools/engine-driver/lumora-engine-driver"
app="$build/ui/LumoraFennix"
run_app=""
if [[ -z "${LUMORA_RUN_ENGINE:-}" && ( -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ) && -x "$app" ]]; then
  run_app=1
fi
relay="$build/relay/evtrelayd"
relay_socket="${SYNC_RELAYSOCKETPATH:-/var/run/evtrelayd}"

# The engine remembers the service's addresses: keep the port across runs.
port="${LUMORA_SERVICE_PORT:-}"
if [[ -z "$port" && -s "$state/port" ]]; then
  port=$(cat "$state/port")
fi
port="${port:-0}"

service_pid=""
driver_pid=""
relay_pid=""
relay_units=""
stopped=""
# Messages of the stop may meet a terminal that is gone (SIGHUP): they must
# never keep the children from being stopped.
say() { echo "$@" 2>/dev/null || true; }
# stop_child PID: asks the process to end and waits for it.
stop_child() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
# Runs once, whatever ends the script: a signal, an error or the end.
stop_all() {
  [[ -z "$stopped" ]] || return 0
  stopped=1
  set +e
  trap - INT TERM HUP
  say
  if [[ -n "$driver_pid" ]] && kill -0 "$driver_pid" 2>/dev/null; then
    if [[ -n "$run_app" ]]; then say "Stopping the application..."; else say "Stopping the engine..."; fi
    stop_child "$driver_pid"
  fi
  if [[ -n "$service_pid" ]] && kill -0 "$service_pid" 2>/dev/null; then
    say "Stopping the test sync service..."
    stop_child "$service_pid"
  fi
  if [[ -n "$relay_pid" ]] && kill -0 "$relay_pid" 2>/dev/null; then
    say "Stopping evtrelayd..."
    stop_child "$relay_pid"
  fi
  if [[ -n "$relay_units" ]]; then
    say "Stopping evtrelayd..."
    systemctl stop $relay_units >/dev/null 2>&1
    if [[ -f /run/systemd/system/evtrelayd.socket.lumora-run ]]; then
      rm -f /run/systemd/system/evtrelayd.socket /run/systemd/system/evtrelayd.service \
        /run/systemd/system/evtrelayd.socket.lumora-run
      systemctl daemon-reload >/dev/null 2>&1
    fi
  fi
  say "Stopped."
}
trap 'stop_all; exit 0' INT TERM HUP
trap 'stop_all' EXIT

# Whether a relay daemon accepts a connection at its socket.
relay_answers() {
  timeout 3 perl -MIO::Socket::UNIX -e \
    'exit(IO::Socket::UNIX->new(Type => SOCK_STREAM(), Peer => $ARGV[0]) ? 0 : 1)' "$relay_socket" 2>/dev/null
}
start_relay() {
  if relay_answers; then
    echo "evtrelayd answers at $relay_socket."
    return 0
  fi
  if [[ "$(id -u)" != 0 || ! -x "$relay" ]]; then
    echo "No evtrelayd at $relay_socket (it runs as root): the engine polls the folder."
    return 0
  fi
  if [[ -d /run/systemd/system ]] && command -v systemctl >/dev/null; then
    # Units of its own for this session when none is installed; they live
    # under /run and go at the stop (or the next boot).
    if ! systemctl cat evtrelayd.socket >/dev/null 2>&1; then
      sed "s|^ListenStream=.*|ListenStream=$relay_socket|" relay/systemd/evtrelayd.socket \
        >/run/systemd/system/evtrelayd.socket
      sed "s|^ExecStart=.*|ExecStart=$(realpath "$relay")|" relay/systemd/evtrelayd.service \
        >/run/systemd/system/evtrelayd.service
      : >/run/systemd/system/evtrelayd.socket.lumora-run
      systemctl daemon-reload
    fi
    relay_units="evtrelayd.socket evtrelayd.service"
    systemctl start evtrelayd.socket || relay_units=""
  else
    mkdir -p "$(dirname "$relay_socket")"
    # Its own session, as the others: the script stops it last.
    setsid "$relay" --socket "$relay_socket" >>"$state/evtrelayd.log" 2>&1 &
    relay_pid=$!
  fi
  for _ in $(seq 100); do
    if relay_answers; then
      echo "Started evtrelayd at $relay_socket (log: ${relay_pid:+$state/evtrelayd.log}${relay_units:+the journal})."
      return 0
    fi
    [[ -z "$relay_pid" ]] || kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "evtrelayd did not start: the engine polls the folder."
}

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
start_relay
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
TEXT
if [[ -n "$run_app" ]]; then
  cat <<TEXT
Identity service:  https://acme.localhost:$port  (organisation "acme", user alice)
Desktop application: $app
  Type this server address into its panel:   acme.localhost:$port
  The service's certificate is from its own test CA: the application asks
  once whether to trust it (Continue). The registration page's button then
  signs the device in; the application keeps the sync folder it chooses
  (by default ~/Lumora).
Log:               ${XDG_STATE_HOME:-$HOME/.local/state}/Lumora Fennix/lumora-fennix.log
Press Ctrl-C to stop.

TEXT
  # Qt WebEngine's sandbox does not run as root.
  [[ "$(id -u)" != 0 ]] || export QTWEBENGINE_DISABLE_SANDBOX=1
  setsid "$app" &
  driver_pid=$!
  status=0
  wait "$driver_pid" || status=$?
  driver_pid=""
  [[ $status -eq 0 ]] || echo "The application ended with status $status."
  stop_all
  exit "$status"
fi
cat <<TEXT
Sync folder:       $folder
Engine log:        ${XDG_STATE_HOME:-$HOME/.local/state}/Lumora Fennix/lumora-fennix.log
Press Ctrl-C to stop.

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
