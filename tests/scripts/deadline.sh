# Sourced by the script tests.

# How many times slower than a plain build on a quiet machine this one runs,
# as testsupport::Slowness reckons it: TAVO_TEST_SLOWNESS (1 to 20), else 3
# on a sanitizer build (TAVO_TEST_SANITIZED set by the build) times the load
# per processor (rounded, at least 1; up to 20 in all).
test_slowness() {
  if [[ "${TAVO_TEST_SLOWNESS:-}" =~ ^[0-9]+$ ]] && ((TAVO_TEST_SLOWNESS >= 1 && TAVO_TEST_SLOWNESS <= 20)); then
    echo "$TAVO_TEST_SLOWNESS"
    return
  fi
  local build=1
  [ -n "${TAVO_TEST_SANITIZED:-}" ] && build=3
  awk -v n="$(nproc)" -v b="$build" \
    '{ f = int($1 / n + 0.5); if (f < 1) f = 1; f *= b; if (f > 20) f = 20; print f; exit }' /proc/loadavg
}

# Waits (deadline in tenths of a second on a quiet machine, times
# test_slowness) until "$@" holds.
until_deadline() {
  local tenths=$(($1 * $(test_slowness)))
  shift
  for _ in $(seq 1 "$tenths"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
