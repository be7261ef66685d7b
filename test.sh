#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the normal
# build first, then the concurrency-sensitive tests under AddressSanitizer and
# ThreadSanitizer in their own build folders.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
bash deps/install.sh
source tools/build-common.sh
jobs=$(lmr_jobs)

lmr_configure build RelWithDebInfo
lmr_build build
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)

# Make every sanitizer finding fail its test: UBSan only prints by default,
# and a ThreadSanitizer report should stop the program where it happened.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"

for san in address thread; do
  dir="build-${san}"
  lmr_configure "$dir" Debug -DLMR_SANITIZE="$san"
  cmake --build "$dir" --target lmr_sanitize_tests -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" -L sanitize --timeout 600)
done

# Fuzzing: every libFuzzer target (clang build in build-fuzz) for 60 s on a
# copy of its seed corpus, six at a time; a crash, sanitizer report, leak or
# hang fails.
bash tests/fuzz/run.sh 60
