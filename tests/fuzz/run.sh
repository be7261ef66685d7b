#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each one for
# the given seconds (default 60) on a copy of its committed seed corpus, with
# the committed regression inputs as extra inputs. Fails when a target finds a
# crash, a sanitizer report, a leak or a hang; the input is kept under
# build-fuzz/fuzz-work/<target>/ as crash-*, leak-* or timeout-*.
#
#   tests/fuzz/run.sh [seconds-per-target] [target...]
#
# LMR_FUZZ_PARALLEL sets how many targets run at once (default 6: the twenty-three
# targets at 60 s each take about four minutes).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
source tools/build-common.sh

seconds="${1:-60}"
shift || true
all=(xml error_body relay blacklist signature snapshot listing delta file folder selector service_documents api_records base_text form_scanner header_lines escape strutil base64 uuid codeset dictionary base_files)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=("${all[@]}")
fi
parallel="${LMR_FUZZ_PARALLEL:-6}"
build="${LMR_FUZZ_BUILD:-build-fuzz}"

CC=clang CXX=clang++ lmr_configure "$build" RelWithDebInfo -DLMR_FUZZ=ON >/dev/null
cmake --build "$build" --target lmr_fuzzers -j "$(lmr_jobs)"

# Every finding is fatal; leaks are findings too.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

work="$build/fuzz-work"
src="tests/fuzz"
mkdir -p "$work"

options_for() {
  case "$1" in
    snapshot) echo "-max_len=65536" ;;
    blacklist) echo "-max_len=2048" ;;
    xml|error_body|listing|delta|file|folder|selector|service_documents) echo "-max_len=16384 -dict=$src/xml.dict" ;;
    api_records) echo "-max_len=8192 -dict=$src/json.dict" ;;
    form_scanner) echo "-max_len=16384 -dict=$src/html.dict" ;;
    *) echo "-max_len=8192" ;;
  esac
}

run_one() {
  local t="$1"
  local dir="$work/$t"
  rm -rf "$dir"
  mkdir -p "$dir/corpus"
  cp "$src/corpus/$t/"* "$dir/corpus/"
  local inputs=("$dir/corpus")
  if [ -d "$src/regressions/$t" ] && [ -n "$(ls -A "$src/regressions/$t")" ]; then
    inputs+=("$src/regressions/$t")
  fi
  # shellcheck disable=SC2046
  if "$build/tests/fuzz/fuzz_$t" $(options_for "$t") -max_total_time="$seconds" -timeout=25 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/" "${inputs[@]}" \
      >"$dir/log.txt" 2>&1; then
    echo ok >"$dir/status"
    echo "fuzz $t: ok ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log.txt" | grep -o '[0-9]*$' || echo '?') runs in ${seconds}s)"
    return 0
  fi
  echo failed >"$dir/status"
  echo "fuzz $t: FAILED, see $dir/log.txt; inputs:" $(ls "$dir" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' || true)
  tail -n 40 "$dir/log.txt"
  return 1
}

for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
    wait -n || true
  done
  run_one "$t" &
done
wait || true
failed=0
for t in "${targets[@]}"; do
  if [ "$(cat "$work/$t/status" 2>/dev/null)" != ok ]; then
    failed=1
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "fuzzing found faults"
  exit 1
fi
echo "fuzzing: ${#targets[@]} targets ran clean"
