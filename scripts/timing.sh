# Sourced by run.sh and test.sh: `step NAME COMMAND...` runs a step and
# notes how long it took; on the way out, whether by success or failure, the
# script prints every step's time on one line.
step_times=()

step() {
  local name="$1" start=$SECONDS status=0
  shift
  "$@" || status=$?
  step_times+=("$name $(format_duration $((SECONDS - start)))")
  return $status
}

format_duration() {
  local s="$1"
  if ((s >= 60)); then printf '%d min %d s' $((s / 60)) $((s % 60)); else printf '%d s' "$s"; fi
}

print_step_times() {
  ((${#step_times[@]} > 0)) || return 0
  local joined
  joined=$(printf ', %s' "${step_times[@]}")
  echo "${0##*/} took: ${joined:2}"
}
trap print_step_times EXIT
