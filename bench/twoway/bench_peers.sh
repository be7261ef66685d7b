#!/usr/bin/env bash
# The engine beside other sync tools on this machine, in one run, as a new
# user would run each of them (defaults, loopback):
#   rclone     "rclone copy" to "rclone serve webdav" over HTTPS;
#   Syncthing  two instances A -> B in a network namespace that has only
#              loopback, with discovery, relays, NAT, usage reporting and
#              upgrades off;
#   curl       PUT to the same WebDAV server, GET from our test service.
# Prints one table: each measure, the engine's figure, the peers' figures and
# the ratio engine / best peer (for times: best peer / engine, so that above
# 1 is always better for the engine).
#
#   bench/twoway/bench_peers.sh [BUILD_DIR]
#   FILES=10000 SIZE=4096 BIG_MB=1024 MANY=100000 MANY_SIZE=1024 IDLE_S=120
#   CHANGES=10 ROWS="small large idle many" (environment)
#   PEERS="rclone syncthing": the peers to run (one alone keeps it close in
#   time to the engine's rows when the machine's load changes)
#   WORK_ROOT=/tmp: where the work folder goes (both servers' stores, the
#   sources and the sync folders), e.g. /dev/shm to put them all on tmpfs
#
# Rows: small (10k first upload, first download, restart, local write to
# server), large (1 GiB up and down), idle (polling and with evtrelayd), many
# (100k first upload with peak memory). Installs rclone and Syncthing when
# missing (apt-get, as root). The rows with evtrelayd need root; use a
# Release build.
set -euo pipefail

build="$(realpath "${1:-build}")"
FILES="${FILES:-10000}"
SIZE="${SIZE:-4096}"
BIG_MB="${BIG_MB:-1024}"
MANY="${MANY:-100000}"
MANY_SIZE="${MANY_SIZE:-1024}"
IDLE_S="${IDLE_S:-120}"
CHANGES="${CHANGES:-10}"
ROWS="${ROWS:-small large idle many}"
PEERS="${PEERS:-rclone syncthing}"
service_bin="$build/tests/service/lmr-test-service"
driver_bin="$build/tools/engine-driver/lumora-engine-driver"
relay_bin="$build/relay/evtrelayd"
for b in "$service_bin" "$driver_bin"; do
  [[ -x "$b" ]] || { echo "missing $b (build lmr-test-service, lumora-engine-driver and evtrelayd)"; exit 1; }
done
if ! command -v rclone >/dev/null || ! command -v syncthing >/dev/null; then
  if [[ "$(id -u)" == 0 ]]; then
    apt-get install -y rclone syncthing >/dev/null || echo "could not install rclone and syncthing: no peer figures"
  else
    echo "rclone or syncthing missing (apt-get install rclone syncthing as root): no peer figures for them"
  fi
fi
have() { command -v "$1" >/dev/null; }

work=$(mktemp -d "${WORK_ROOT:-/tmp}/lmr-bench-peers-XXXXXX")
pids=()
cleanup() {
  local p
  # A stopped process answers wait with its signal status: not a failure here.
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  if [[ -z "${KEEP:-}" ]]; then rm -rf "$work"; else echo "kept $work"; fi
}
trap cleanup EXIT

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
wait_until() {
  local limit="$1"; shift
  local deadline=$(($(date +%s) + limit))
  until "$@"; do
    (($(date +%s) < deadline)) || return 1
    sleep 0.02
  done
}
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
free_port() { awk 'BEGIN { srand(); print 20000 + int(rand() * 30000) }'; }
# make_files DIR COUNT SIZE: COUNT distinct files in folders of 100.
make_files() {
  awk -v root="$1" -v n="$2" -v size="$3" 'BEGIN {
    pad = ""; while (length(pad) < size) pad = pad "abcdefghijklmnopqrstuvwxyz0123456789";
    for (i = 0; i < n; i++) {
      d = sprintf("%s/d%03d", root, int(i / 100));
      if (i % 100 == 0) system("mkdir -p " d);
      body = sprintf("file %08d ", i); body = body substr(pad, 1, size - length(body) - 1);
      print body > (d sprintf("/f%06d.bin", i)); close(d sprintf("/f%06d.bin", i)) } }'
}
# Before each timed 1 GiB transfer, engine's and peers' alike: the file
# system's write-back of what the run wrote before (the source files, the
# last transfer) is done, so that no transfer pays for an earlier one's.
# With the kernel's default limits a few GiB left dirty make the next writer
# wait for the disk, and which row that hits depends on the rows' order.
settle() { sync; }
count_files() { find "$1" -type f -name '*.bin' 2>/dev/null | wc -l; }

# Results: one "key value" line each.
results="$work/results"
: >"$results"
put() { echo "$1 $2" >>"$results"; }
get() { awk -v k="$1" '$1 == k { v = $2 } END { print v }' "$results"; }

# ---- our service and engine --------------------------------------------------

start_service() {
  local dir="$work/service-$1"
  "$service_bin" --state "$dir" --port 0 --port-file "$dir.port" --request-log "$dir.requests" \
    >"$dir.out" 2>&1 &
  service_pid=$!
  pids+=("$service_pid")
  wait_until 60 test -s "$dir.port" || { echo "service did not start"; exit 1; }
  base="https://127.0.0.1:$(cat "$dir.port")"
  token=$(cat "$dir/token")
  ca="$dir/ca.pem"
  requests="$dir.requests"
}
stop_pid() { kill -TERM "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
admin() {
  local cmd="$1" query="$2"; shift 2
  curl -sS --fail --cacert "$ca" -H "Authorization: LMR $token" -H "Expect:" \
    -X POST "$base/admin/$cmd?$query" "$@" -o /dev/null
}
# start_driver HOME [VAR=value...]
start_driver() {
  local home="$1"; shift
  mkdir -p "$home/sync"
  env HOME="$home" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_STATE_HOME="$home/state" \
    SYNC_RELAYSOCKETPATH="$home/no-relay.sock" "$@" \
    "$driver_bin" --server "$base" --token "$token" --user bench --folder "$home/sync" \
    --ca-file "$ca" >>"$home/out" 2>>"$home/err" &
  driver_pid=$!
  pids+=("$driver_pid")
  driver_started=$(now)
}
uploaded() { (($(grep -c "type=FILE_UPLOADED code=16 path=.*\.bin " "$1/out" || true) >= $2)); }
ready_count() { grep -c "type=APP_STATE code=4 " "$1/out" || true; }
log_of() { cat "$1/state/Lumora Fennix/"lumora-fennix*.log; }
# seconds between the first lines matching two patterns of the engine log
log_span() {
  log_of "$1" | awk -v a="$2" -v b="$3" 'function s(t, p) { split(t, p, ":"); return p[1] * 3600 + p[2] * 60 + p[3] }
    $0 ~ a && !ta { ta = s($2) } $0 ~ b { tb = s($2) } END { d = tb - ta; if (d < 0) d += 86400; printf "%.3f", d }'
}
requests_per_file() { calc "%.2f" "$(wc -l <"$requests") / $1"; }

relay_socket="$work/evtrelayd.sock"
relay_pid=""
start_relay() {
  [[ -n "$relay_pid" ]] && return 0
  if [[ "$(id -u)" != 0 || ! -x "$relay_bin" ]]; then return 1; fi
  "$relay_bin" --socket "$relay_socket" >"$work/evtrelayd.log" 2>&1 &
  relay_pid=$!
  pids+=("$relay_pid")
  wait_until 20 test -S "$relay_socket"
}

engine_small() {
  start_service small
  local home="$work/e-small"
  mkdir -p "$home/sync"
  make_files "$home/sync" "$FILES" "$SIZE"
  # The scanner's DEBUG lines give the time of each polling pass.
  start_driver "$home" ENGINEDRIVER_LOGLEVEL=INFO,sync:fs_scanner=DEBUG
  wait_until 900 uploaded "$home" "$FILES" || { echo "engine upload did not finish"; exit 1; }
  local t1; t1=$(now)
  put e_up "$(calc "%.0f" "$FILES / ($t1 - $driver_started)")"
  put e_up_rpf "$(requests_per_file "$FILES")"
  # Idle with the polling watcher, over the synced folder.
  if [[ " $ROWS " == *" idle "* ]]; then
    sleep 5
    local c0 c1; c0=$(cpu_ticks "$driver_pid"); sleep "$IDLE_S"; c1=$(cpu_ticks "$driver_pid")
    put e_idle_poll "$(calc "%.3f" "($c1 - $c0) * 100 / $(getconf CLK_TCK) / $IDLE_S")"
    local passes
    passes=$(log_of "$home" | grep -o "Scan finished for path $home/sync in [0-9]* milliseconds" | tail -3 |
      awk '{ print $(NF - 1) }' | sort -n | sed -n 2p || true)
    [[ -n "$passes" ]] && put e_pass "$passes"
  fi
  stop_pid "$driver_pid"
  # Restart on the unchanged folder, with evtrelayd when it can run.
  local relay_env=()
  start_relay && relay_env=(SYNC_RELAYSOCKETPATH="$relay_socket")
  local before; before=$(ready_count "$home")
  start_driver "$home" "${relay_env[@]}"
  wait_until 120 bash -c "(( \$(grep -c 'type=APP_STATE code=4 ' '$home/out') > $before ))" ||
    { echo "engine did not restart"; exit 1; }
  put e_restart "$(calc "%.3f" "$(now) - $driver_started")"
  if [[ ${#relay_env[@]} -gt 0 ]]; then
    if [[ " $ROWS " == *" idle "* ]]; then
      sleep 5
      # Rescans for losses the relay reported in the window (other programs'
      # events it could not name): each is a pass over the whole folder.
      local l0 l1; l0=$(log_of "$home" | grep -c "lost events; rescanning" || true)
      local c0 c1; c0=$(cpu_ticks "$driver_pid"); sleep "$IDLE_S"; c1=$(cpu_ticks "$driver_pid")
      l1=$(log_of "$home" | grep -c "lost events; rescanning" || true)
      put e_idle_relay "$(calc "%.3f" "($c1 - $c0) * 100 / $(getconf CLK_TCK) / $IDLE_S")"
      put e_idle_relay_losses "$((l1 - l0))"
    fi
    # A local write to the file on the server.
    local i t0 times=()
    for ((i = 1; i <= CHANGES; i++)); do
      t0=$(now)
      echo "change $i $RANDOM" >"$home/sync/d000/lat$i.bin"
      wait_until 60 grep -q "type=FILE_UPLOADED code=16 path=$home/sync/d000/lat$i.bin " "$home/out" ||
        { echo "change $i did not reach the server"; exit 1; }
      times+=("$(calc "%.3f" "$(now) - $t0")")
      sleep 0.5
    done
    put e_latency "$(printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
  fi
  stop_pid "$driver_pid"

  # First download of the same files into a new engine.
  local down="$work/e-down"
  start_driver "$down"
  wait_until 900 bash -c "(( \$(find '$down/sync' -type f -name '*.bin' | wc -l) >= $FILES ))" ||
    { echo "engine download did not finish"; exit 1; }
  put e_down "$(calc "%.0f" "$FILES / ($(now) - $driver_started)")"
  stop_pid "$driver_pid"
  stop_pid "$service_pid"
}

engine_large() {
  start_service large
  local home="$work/e-large"
  mkdir -p "$home/sync"
  head -c "$((BIG_MB * 1048576))" /dev/urandom >"$home/sync/big.bin"
  cp "$home/sync/big.bin" "$work/big.bin"
  settle
  start_driver "$home"
  wait_until 900 uploaded "$home" 1 || { echo "engine large upload did not finish"; exit 1; }
  local s; s=$(log_span "$home" "Uploading file .*/big.bin to server" "Upload job for .*/big.bin finished")
  put e_big_up "$(calc "%.0f" "$BIG_MB * 1.048576 / $s")"
  stop_pid "$driver_pid"
  # Down: the same content into a new engine.
  local down="$work/e-large-down"
  settle
  start_driver "$down"
  wait_until 900 bash -c "[[ \$(stat -c %s '$down/sync/big.bin' 2>/dev/null) == $((BIG_MB * 1048576)) ]]" ||
    { echo "engine large download did not finish"; exit 1; }
  s=$(log_span "$down" "Performing initial server scan" "Download job for item .* finished")
  put e_big_down "$(calc "%.0f" "$BIG_MB * 1.048576 / $s")"
  stop_pid "$driver_pid"
  # curl GET of the same data from our service.
  local target
  target=$(grep -o '"target":"/data/api/files/[^"]*/data"' "$requests" | tail -1 | cut -d'"' -f4)
  settle
  local t0 t1; t0=$(now)
  curl -sS --fail --cacert "$ca" -H "Authorization: LMR $token" -o /dev/null "$base$target"
  t1=$(now)
  put curl_get "$(calc "%.0f" "$BIG_MB * 1.048576 / ($t1 - $t0)")"
  stop_pid "$service_pid"
}

engine_many() {
  start_service many
  local home="$work/e-many"
  mkdir -p "$home/sync"
  make_files "$home/sync" "$MANY" "$MANY_SIZE"
  start_driver "$home"
  wait_until 3600 uploaded "$home" "$MANY" || { echo "engine 100k upload did not finish"; exit 1; }
  put e_many "$(calc "%.0f" "$MANY / ($(now) - $driver_started)")"
  put e_many_rss "$(awk '/VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$driver_pid/status")"
  stop_pid "$driver_pid"
  stop_pid "$service_pid"
}

# ---- rclone ---------------------------------------------------------------------

rclone_row() {
  have rclone || return 0
  local dir="$work/rclone"
  mkdir -p "$dir/served" "$dir/src"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
  local port; port=$(free_port)
  rclone serve webdav "$dir/served" --addr "127.0.0.1:$port" --cert "$dir/cert.pem" --key "$dir/key.pem" \
    >"$dir/serve.log" 2>&1 &
  local serve_pid=$!
  pids+=("$serve_pid")
  wait_until 30 curl -s --cacert "$dir/cert.pem" -o /dev/null "https://127.0.0.1:$port/" || { echo "rclone serve did not start"; return 0; }
  export RCLONE_CONFIG_DAV_TYPE=webdav RCLONE_CONFIG_DAV_URL="https://127.0.0.1:$port" RCLONE_CONFIG_DAV_VENDOR=other
  local rc=(rclone --ca-cert "$dir/cert.pem" -q)
  local t0 t1
  if [[ " $ROWS " == *" small "* ]]; then
    make_files "$dir/src" "$FILES" "$SIZE"
    t0=$(now); "${rc[@]}" copy "$dir/src" dav:small; t1=$(now)
    put r_up "$(calc "%.0f" "$FILES / ($t1 - $t0)")"
    t0=$(now); "${rc[@]}" sync "$dir/src" dav:small; t1=$(now)
    put r_restart "$(calc "%.3f" "$t1 - $t0")"
    t0=$(now); "${rc[@]}" copy dav:small "$dir/down"; t1=$(now)
    put r_down "$(calc "%.0f" "$FILES / ($t1 - $t0)")"
  fi
  if [[ " $ROWS " == *" large "* ]]; then
    [[ -f "$work/big.bin" ]] || head -c "$((BIG_MB * 1048576))" /dev/urandom >"$work/big.bin"
    mkdir -p "$dir/big"
    ln -f "$work/big.bin" "$dir/big/big.bin"
    settle
    t0=$(now); "${rc[@]}" copy "$dir/big" dav:large; t1=$(now)
    put r_big_up "$(calc "%.0f" "$BIG_MB * 1.048576 / ($t1 - $t0)")"
    settle
    t0=$(now)
    curl -sS --fail --cacert "$dir/cert.pem" -T "$work/big.bin" "https://127.0.0.1:$port/put.bin" -o /dev/null
    t1=$(now)
    put curl_put "$(calc "%.0f" "$BIG_MB * 1.048576 / ($t1 - $t0)")"
  fi
  stop_pid "$serve_pid"
  rm -rf "$dir"
}

# ---- Syncthing, A -> B, in a namespace with only loopback -------------------------

syncthing_row() {
  have syncthing && have unshare && [[ "$(id -u)" == 0 ]] || return 0
  local dir="$work/syncthing"
  mkdir -p "$dir"
  syncthing generate --home="$dir/a" --no-default-folder >"$dir/a.gen" 2>&1
  syncthing generate --home="$dir/b" --no-default-folder >"$dir/b.gen" 2>&1
  local ida idb
  ida=$(grep -o 'Device ID: [A-Z0-9-]*' "$dir/a.gen" | cut -d' ' -f3)
  idb=$(grep -o 'Device ID: [A-Z0-9-]*' "$dir/b.gen" | cut -d' ' -f3)
  config() {  # config SELF-ID PEER-ID PEER-PORT LISTEN GUI FOLDER
    cat <<XML
<configuration version="36">
  <folder id="bench" label="bench" path="$6" type="sendreceive" rescanIntervalS="3600" fsWatcherEnabled="true" fsWatcherDelayS="1">
    <device id="$1"></device>
    <device id="$2"></device>
  </folder>
  <device id="$1" name="self"><address>dynamic</address></device>
  <device id="$2" name="peer"><address>tcp://127.0.0.1:$3</address></device>
  <gui enabled="true" tls="false"><address>127.0.0.1:$5</address><apikey>bench</apikey></gui>
  <options>
    <listenAddress>tcp://127.0.0.1:$4</listenAddress>
    <globalAnnounceEnabled>false</globalAnnounceEnabled>
    <localAnnounceEnabled>false</localAnnounceEnabled>
    <relaysEnabled>false</relaysEnabled>
    <natEnabled>false</natEnabled>
    <urAccepted>-1</urAccepted>
    <autoUpgradeIntervalH>0</autoUpgradeIntervalH>
    <startBrowser>false</startBrowser>
    <crashReportingEnabled>false</crashReportingEnabled>
  </options>
</configuration>
XML
  }
  config "$ida" "$idb" 22002 22001 18381 "$dir/a/sync" >"$dir/a/config.xml"
  config "$idb" "$ida" 22001 22002 18382 "$dir/b/sync" >"$dir/b/config.xml"
  mkdir -p "$dir/a/sync" "$dir/b/sync"
  make_files "$dir/a/sync" "$FILES" "$SIZE"
  # The measuring runs inside the namespace, written as plain commands.
  cat >"$dir/inside.sh" <<SH
set -u
ip link set lo up
now() { date +%s.%N; }
cpu() { awk '{ sub(/^.*\\) /, ""); print \$12 + \$13 }' "/proc/\$1/stat"; }
t0=\$(now)
STNOUPGRADE=1 syncthing serve --home="$dir/a" --no-browser --no-restart >"$dir/a.log" 2>&1 &
a=\$!
STNOUPGRADE=1 syncthing serve --home="$dir/b" --no-browser --no-restart >"$dir/b.log" 2>&1 &
b=\$!
deadline=\$((\$(date +%s) + 900))
until (( \$(find "$dir/b/sync" -type f -name '*.bin' | wc -l) >= $FILES )); do
  (( \$(date +%s) < deadline )) && kill -0 \$a && kill -0 \$b || { echo "st_failed 1"; kill \$a \$b; exit 0; }
  sleep 0.05
done
echo "st_up \$(awk -v n=$FILES -v a=\$t0 -v b=\$(now) 'BEGIN { printf "%.0f", n / (b - a) }')"
if [[ " $ROWS " == *" idle "* ]]; then
  sleep 5
  c0=\$(cpu \$a); sleep $IDLE_S; c1=\$(cpu \$a)
  echo "st_idle \$(awk -v a=\$c0 -v b=\$c1 -v hz=\$(getconf CLK_TCK) 'BEGIN { printf "%.3f", (b - a) * 100 / hz / $IDLE_S }')"
fi
times=()
for ((i = 1; i <= $CHANGES; i++)); do
  t=\$(now); echo "change \$i \$RANDOM" >"$dir/a/sync/d000/lat\$i.bin"
  until [[ -f "$dir/b/sync/d000/lat\$i.bin" ]]; do sleep 0.01; done
  times+=("\$(awk -v a=\$t -v b=\$(now) 'BEGIN { printf "%.3f", b - a }')")
  sleep 0.5
done
echo "st_latency \$(printf '%s\n' "\${times[@]}" | sort -n | awk '{ v[NR] = \$1 } END { print v[int((NR + 1) / 2)] }')"
kill \$a \$b; wait
SH
  unshare -n bash "$dir/inside.sh" >>"$results" 2>"$dir/inside.err" || echo "syncthing run failed: $(cat "$dir/inside.err")"
  rm -rf "$dir"
}

# ---- the run ----------------------------------------------------------------------

echo "work folder $work ($(stat -f -c %T "$work")); load $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores"
if [[ " $ROWS " == *" small "* || " $ROWS " == *" idle "* ]]; then engine_small; fi
if [[ " $ROWS " == *" large "* ]]; then engine_large; fi
if [[ " $PEERS " == *" rclone "* ]]; then rclone_row; fi
if [[ " $PEERS " == *" syncthing "* ]] && [[ " $ROWS " == *" small "* || " $ROWS " == *" idle "* ]]; then syncthing_row; fi
if [[ " $ROWS " == *" many "* ]]; then engine_many; fi
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- the table --------------------------------------------------------------------

# ratio ENGINE PEER higher|lower: engine over peer, or peer over engine for times
ratio() {
  [[ -n "$1" && -n "$2" ]] || { echo "-"; return; }
  if [[ "$3" == higher ]]; then
    awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3g", a / b; else print "-" }'
  else
    awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0) printf "%.3g", b / a; else print "-" }'
  fi
}
best() {  # best higher|lower VALUES...: the best non-empty one
  local dir="$1"; shift
  printf '%s\n' "$@" | awk -v d="$dir" 'NF { if (b == "" || (d == "higher" ? $1 > b : $1 < b)) b = $1 } END { print b }'
}
v() { local x; x=$(get "$1"); echo "${x:--}"; }
row() { printf '| %s | %s | %s | %s |\n' "$1" "$2" "$3" "$4"; }
echo
echo "| measure | engine | peers, same run | ratio |"
echo "|---|---|---|---|"
b=$(best higher "$(get st_up)" "$(get r_up)")
row "${FILES} × ${SIZE} B first upload" "$(v e_up) files/s, $(v e_up_rpf) requests per file" \
  "Syncthing A→B $(v st_up) files/s, rclone to WebDAV $(v r_up)" "$(ratio "$(get e_up)" "$b" higher)"
b=$(best higher "$(get st_up)" "$(get r_down)")
row "${FILES} × ${SIZE} B first download" "$(v e_down) files/s" \
  "Syncthing A→B $(v st_up) files/s, rclone from WebDAV $(v r_down)" "$(ratio "$(get e_down)" "$b" higher)"
b=$(best higher "$(get r_big_up)" "$(get curl_put)")
row "${BIG_MB} MiB upload" "$(v e_big_up) MB/s" "rclone to WebDAV $(v r_big_up) MB/s, curl PUT $(v curl_put)" \
  "$(ratio "$(get e_big_up)" "$(get r_big_up)" higher) (rclone)"
row "${BIG_MB} MiB download" "$(v e_big_down) MB/s" "curl GET from our service $(v curl_get) MB/s" \
  "$(ratio "$(get e_big_down)" "$(get curl_get)" higher)"
row "idle, ${FILES} synced files, polling watcher, ${IDLE_S} s" "$(v e_idle_poll) % of a core" \
  "Syncthing $(v st_idle) %" "$(ratio "$(get e_idle_poll)" "$(get st_idle)" lower)"
row "idle, ${FILES} synced files, with evtrelayd, ${IDLE_S} s" "$(v e_idle_relay) % of a core ($(v e_idle_relay_losses) loss rescans)" \
  "Syncthing $(v st_idle) %" "$(ratio "$(get e_idle_relay)" "$(get st_idle)" lower)"
row "polling pass over ${FILES} unchanged files" "$(v e_pass) ms" "—" "—"
row "first upload of ${MANY} × ${MANY_SIZE} B" "$(v e_many) files/s, peak RSS $(v e_many_rss) MiB" "—" "—"
row "restart on an unchanged ${FILES}-file folder to ready" "$(v e_restart) s" "rclone sync $(v r_restart) s" \
  "$(ratio "$(get e_restart)" "$(get r_restart)" lower)"
row "local write → on server, with evtrelayd (median of $CHANGES)" "$(v e_latency) s" \
  "Syncthing $(v st_latency) s (1 s watcher delay)" "$(ratio "$(get e_latency)" "$(get st_latency)" lower)"
