# Sourced by the script tests.
# Waits (deadline in tenths of a second) until "$@" holds.
until_deadline() {
  local tenths=$1
  shift
  for _ in $(seq 1 "$tenths"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
