# Sourced by the updater's whole-application tests: the copies of the program
# installed under the test's home, found by the program they run (a relaunched
# copy is not the script's child). Needs fail() from the sourcing script.

ours() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    [[ $exe == "$HOME/"*"/bin/LumoraFennix" ]] && echo "${p#/proc/}"
  done
}
one_copy() { [[ $(ours | wc -l) -eq 1 ]]; }
stop_ours() {  # every copy asked to quit; fails when one is still there after 30 s
  local p end=$((SECONDS + 30))
  for p in $(ours); do kill -TERM "$p" 2>/dev/null; done
  while [[ -n "$(ours)" ]] && ((SECONDS < end)); do sleep 0.2; done
  [[ -z "$(ours)" ]] || fail "copies still running: $(ours)"
}
