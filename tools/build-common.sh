# Shared by run.sh and test.sh.
lmr_jobs() {
  local n
  n=$(nproc 2>/dev/null || echo 4)
  echo "$n"
}
# lmr_configure DIR BUILD_TYPE [extra cmake args...]
lmr_configure() {
  local dir="$1" type="$2"
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@"
}
lmr_build() {
  cmake --build "$1" -j "$(lmr_jobs)"
}
