#!/usr/bin/env bash
# The test server script shares a directory with one run at a time: a second
# run's start and stop are refused with a clear message and leave the first
# run's server serving; the owner stops it; a start after a run whose server
# was killed (stale pid), and one after a run that went away leaving its
# server behind, both work.
# Arguments: the script under test.
set -euo pipefail
sh=$1
tmp=$(mktemp -d)
dir=$tmp/db
cleanup() {
  local p
  p=$(cat "$dir/mariadbd.pid" 2>/dev/null || true)
  [ -n "$p" ] && [ "$(cat "/proc/$p/comm" 2>/dev/null)" = mariadbd ] && kill -KILL "$p" 2>/dev/null || true
  for p in "${old[@]:-}"; do
    [ -n "$p" ] && [ "$(cat "/proc/$p/comm" 2>/dev/null)" = mariadbd ] && kill -KILL "$p" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
old=()
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# shellcheck source=deadline.sh
source "$(dirname "${BASH_SOURCE[0]}")/deadline.sh"

# This script's own calls are one run; "other" calls come from a process of
# their own, another run.
mine() { bash "$sh" "$@" >"$tmp/out" 2>&1; }
other() { bash -c 'bash "$0" "$@"; exit $?' "$sh" "$@" >"$tmp/out" 2>&1; }
serving() {
  # shellcheck disable=SC1091
  (. "$dir/facts.env" && mariadb-admin --no-defaults --socket="$DB_SOCKET" -uroot ping >/dev/null 2>&1)
}
server_pid() { cat "$dir/mariadbd.pid"; }
gone() { ! kill -0 "$1" 2>/dev/null; }

mine start "$dir" || fail "first start: $(cat "$tmp/out")"
first=$(server_pid)
old+=("$first")
serving || fail "first server does not answer"

if other start "$dir"; then fail "a second run started on the same directory"; fi
grep -q "in use" "$tmp/out" || fail "no clear message for the second start: $(cat "$tmp/out")"
[ "$(server_pid)" = "$first" ] && serving || fail "the second start disturbed the first server"

if other stop "$dir"; then fail "another run stopped the server"; fi
grep -q "belongs to" "$tmp/out" || fail "no clear message for the refused stop: $(cat "$tmp/out")"
serving || fail "the refused stop disturbed the server"

mine stop "$dir" || fail "owner's stop: $(cat "$tmp/out")"
until_deadline 100 gone "$first" || fail "the owner's stop left the server running"

# A run whose server was killed: the pid file is stale.
mine start "$dir" || fail "start again: $(cat "$tmp/out")"
killed=$(server_pid)
old+=("$killed")
kill -KILL "$killed"
until_deadline 100 gone "$killed" || fail "server did not die"
other start "$dir" || fail "start after a killed server: $(cat "$tmp/out")"
orphan=$(server_pid)
old+=("$orphan")
serving || fail "no server after the stale pid"

# The run that started it is gone, its server still runs: a new run takes over.
mine start "$dir" || fail "start over a left server: $(cat "$tmp/out")"
until_deadline 100 gone "$orphan" || fail "the left server still runs"
serving || fail "no server after taking over"
mine stop "$dir" || fail "last stop: $(cat "$tmp/out")"
echo "mariadb_lock_test: ok"
