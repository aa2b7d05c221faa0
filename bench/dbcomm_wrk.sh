#!/usr/bin/env bash
# Loopback load test of the generic list query: a private MariaDB, the bench
# host http_dbcomm_server, wrk with keep-alive at page sizes 20/200/1000.
# Usage: dbcomm_wrk.sh <bench build dir> [seconds] [connections]
set -euo pipefail
build=$1
secs=${2:-5}
conns=${3:-16}
root=$(cd "$(dirname "$0")/.." && pwd)
dbdir=$(mktemp -d)
out=$(mktemp)
bash "$root/tests/support/mariadb.sh" start "$dbdir" >/dev/null
TAVO_DB_FACTS=$dbdir/facts.env "$build/bench/http_dbcomm_server" 2 >"$out" & pid=$!
trap 'kill $pid 2>/dev/null || true; bash "$root/tests/support/mariadb.sh" stop "$dbdir" >/dev/null; rm -rf "$dbdir" "$out"' EXIT
for _ in $(seq 200); do [ -s "$out" ] && break; sleep 0.1; done
port=$(head -1 "$out")

printf "%-9s %5s | %10s %9s %9s | %s\n" pagesize conns "req/s" p50 p99 "reply bytes"
for size in 20 200 1000; do
  url="http://127.0.0.1:$port/api/web/items?page=2&pagesize=$size"
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET /api/web/items?page=2&pagesize=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$size" >&3
  bytes=$(sed '1,/^\r$/d' <&3 | wc -c)
  exec 3<&-
  wrk -t2 -c"$conns" -d1s "$url" >/dev/null
  wrk -t2 -c"$conns" -d"${secs}s" --latency "$url" | awk -v size="$size" -v c="$conns" -v b="$bytes" '
    /Requests\/sec:/ {rps=$2}
    /^ +50%/ {p50=$2}
    /^ +99%/ {p99=$2}
    END {printf "%-9s %5s | %10s %9s %9s | %s\n", size, c, rps, p50, p99, b}'
done
