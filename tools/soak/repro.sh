#!/usr/bin/env bash
# Plays each operation file of tests/random/repro/ (the minimal sequences of
# faults the randomised runs found) and says which still fail. A file's name
# ends in .local.json or .twoway.json, the mode it runs in.
#
#   tools/soak/repro.sh [-b BUILD] [file...]
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
build=build
if [ "${1:-}" = "-b" ]; then
  build="$2"
  shift 2
fi
files=("$@")
[ ${#files[@]} -gt 0 ] || files=(tests/random/repro/*.json)
failing=0
for f in "${files[@]}"; do
  name=$(basename "$f" .json)
  mode=${name##*.}
  out=$(python3 tests/random/random_sync.py --service "$build/tests/service/lmr-test-service" \
        --driver "$build/tools/engine-driver/lumora-engine-driver" --seed 1 --mode "$mode" \
        --ops-file "$f" --quiet 3 --idle 3 2>&1)
  if [ $? -eq 0 ]; then
    echo "passes now: $name"
  else
    failing=$((failing + 1))
    echo "still fails: $name"
    echo "$out" | sed -n '2,/operations:/p' | grep -v 'operations:'
  fi
done
echo "$failing of ${#files[@]} still fail"
[ "$failing" -eq 0 ]
