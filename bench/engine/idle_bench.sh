#!/usr/bin/env bash
# Idle cost of a running engine: resident memory and CPU seconds of an engine
# in state 4 on a folder of N files with nothing changing, over S seconds.
#   bench/engine/idle_bench.sh [build folder] [files] [seconds] [relay socket]
# (10000 files, 600 s; with the socket of a running evtrelayd the relay
# watcher is used, else the polling watcher).
# Targets: under 0.1 % of one core, under 50 MB per 100k synced files.
set -euo pipefail
build=${1:-build}
files=${2:-10000}
seconds=${3:-600}
cmake --build "$build" --target idle_engine lmr-test-service -j3 >/dev/null
exec "$build/bench/engine/idle_engine" "$files" "$seconds" ${4:+"$4"}
