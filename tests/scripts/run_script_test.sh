#!/usr/bin/env bash
# scripts/run.sh as a service script: started in the background on a built
# tree it rebuilds nothing and serves "/hello", announcing "serving on" only
# once "/hello" answers; a hang-up of its process group (SIGHUP, twice, as a
# closing terminal and its shell send it) stops the server, which writes
# every row it had queued, and then the database it started; so does SIGTERM
# to the script's pid in the second round; a second
# start finds the databases it made (and the rows), again rebuilds nothing,
# and says that a DB_PORT given now is ignored. The default database port
# lies below the kernel's ephemeral range and above the well-known ports.
# Arguments: the source tree, the build directory (already built).
set -euo pipefail
root=$1
build=$2
tmp=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
  local dbpid
  dbpid=$(cat "$tmp/run/mysql/mariadbd.pid" 2>/dev/null || true)
  [ -n "$dbpid" ] && kill -9 "$dbpid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$tmp"/out.*; do echo "--- $f"; grep -v "连接服务器" "$f" | tail -20; done >&2
  echo "FAIL: $*" >&2
  exit 1
}

source "$(dirname "$0")/ports.sh"
hello() {
  local reply
  reply=$( (exec 3<>"/dev/tcp/127.0.0.1/$port" && printf 'GET /hello HTTP/1.0\r\n\r\n' >&3 && cat <&3) 2>/dev/null) ||
    return 1
  [[ "$reply" == *"hello world"* ]]
}
# shellcheck source=deadline.sh
source "$(dirname "${BASH_SOURCE[0]}")/deadline.sh"

# In a process group of its own (its pid), as under a terminal.
start() {
  RUN_DIR=$tmp/run PORT=$port DB_PORT=$2 BUILD_DIR=$build JOBS=2 \
    setsid bash "$root/scripts/run.sh" >"$tmp/out.$1" 2>&1 &
  pid=$!
}
alive() { kill -0 "$pid" 2>/dev/null; }
# Serving, or ended (the caller tells which). An announcement while "/hello"
# does not answer yet is a failure.
serving_or_done() {
  if grep -q "serving on" "$tmp/out.$round" && ! hello; then fail "round $round: \"serving on\" before /hello answered"; fi
  hello || ! alive
}
announced() { grep -q "run.sh: serving on http://127.0.0.1:$port " "$tmp/out.$round"; }

# Station log lines: one request of n lines, queued for "logs" when answered.
lines=300
post_lines() {
  local body='{"list":[' i
  for i in $(seq 1 "$lines"); do
    body+="{\"t\":1700000000,\"lvl\":\"I\",\"src\":\"s\",\"msg\":\"line $i\"}"
    [ "$i" -lt "$lines" ] && body+=','
  done
  body+=']}'
  curl -fsS -o /dev/null -H 'Content-Type: application/json' --data-binary "$body" \
    "http://127.0.0.1:$port/sys/log/add?id=rs1"
}
# The rows of those lines in every receiver-log table of "logs".
rows_written() {
  local sql tables
  sql=(mariadb --no-defaults --socket="$tmp/run/mysql/mysqld.sock" -uroot -N QuarnLogs)
  tables=$("${sql[@]}" -e "SELECT table_name FROM information_schema.tables WHERE table_schema='QuarnLogs' AND table_name LIKE 'gnss\\_receiver\\_%\\_log'")
  local n=0 t
  for t in $tables; do n=$((n + $("${sql[@]}" -e "SELECT COUNT(*) FROM \`$t\` WHERE fname='rs1'"))); done
  echo "$n"
}
ended() { ! alive; }

# A port found free may be taken by a parallel test before the server binds
# it: such an attempt starts again on fresh ports and a fresh run directory.
taken() { grep -qE "Address already in use|database did not start \(port" "$tmp"/out.* 2>/dev/null; }
retry() {
  if taken && [ "$attempt" -lt 3 ]; then
    if [ -n "$pid" ]; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
    pid=""
    return 0
  fi
  return 1
}

# The default itself: the runs below name their own free ports.
defaults=$(grep -o 'DB_PORT:-[0-9]*}' "$root/scripts/run.sh" | grep -o '[0-9]\+' | sort -u)
[ "$(echo "$defaults" | wc -l)" = 1 ] || fail "run.sh names several default database ports: $defaults"
read -r eph_lo _ </proc/sys/net/ipv4/ip_local_port_range
[ "$defaults" -gt 1023 ] && [ "$defaults" -lt "$eph_lo" ] ||
  fail "default database port $defaults is not between 1024 and the ephemeral range ($eph_lo)"

ok=0
for attempt in 1 2 3; do
  rm -rf "$tmp/run" "$tmp"/out.*
  port=$(free_port) || fail "no free port"
  db_port=$(free_port) || fail "no free port"
  [ "$port" != "$db_port" ] || continue
  ok=1
  for round in 1 2; do
    # The second round asks for another database port, which is ignored.
    start "$round" $((round == 1 ? db_port : db_port + 1))
    if ! until_deadline 1800 serving_or_done; then
      retry && { ok=0; break; }
      fail "round $round: no /hello"
    fi
    if ! alive && ! hello; then
      retry && { ok=0; break; }
      fail "run.sh ended early"
    fi
    if grep -E "Building|Linking" "$tmp/out.$round"; then fail "round $round rebuilt the program"; fi
    until_deadline 100 announced || fail "round $round: no \"serving on http://127.0.0.1:$port\""
    dbpid=$(cat "$tmp/run/mysql/mariadbd.pid")
    if [ "$round" = 1 ]; then
      post_lines || fail "round 1: the log lines were not taken"
    else
      [ "$(rows_written)" = "$lines" ] || fail "round 2: $(rows_written) of the $lines rows queued at the stop were written"
    fi
    if [ "$round" = 1 ]; then
      kill -HUP -- "-$pid"
      kill -HUP -- "-$pid"
    else
      kill -TERM "$pid"
    fi
    until_deadline 600 ended || fail "round $round: run.sh did not end after its stop signal"
    pid=""
    db_gone() { ! kill -0 "$dbpid" 2>/dev/null; }
    until_deadline 300 db_gone || fail "round $round: the database still runs"
    ! listening "$port" || fail "round $round: the server still listens"
    ! listening "$db_port" || fail "round $round: the database still listens"
  done
  [ "$ok" = 1 ] && break
done
[ "$ok" = 1 ] || fail "ports taken in every attempt"
grep -q "created the databases" "$tmp/out.1" || fail "first round made no databases"
grep -q "DB_PORT=$((db_port + 1)) is ignored" "$tmp/out.2" || fail "second round did not say DB_PORT is ignored"
! grep -q "ephemeral range" "$tmp"/out.* || fail "a port below the ephemeral range was reported as in it"
grep -q "stop: queues drained" "$tmp/out.1" || fail "first round's server did not drain its queues"
! grep -q "token-signing-key)不足" "$tmp"/out.* || fail "the written token signing key is shorter than 32 bytes"
! grep -q "created the databases" "$tmp/out.2" || fail "second round made the databases again"
grep -q "the databases Quarn and QuarnLogs exist (made by an earlier run)" "$tmp/out.2" ||
  fail "second round did not say that the databases exist"
echo "run.sh: two background starts served and stopped on SIGHUP and SIGTERM"
