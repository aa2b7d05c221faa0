#!/usr/bin/env bash
# Loopback load test of "/ntripcaster/conf/account" (warm cache) against
# "/hello" of the same program in one run, wrk with keep-alive; counts the
# statements the server ran during the account load.
# Usage: casters_wrk.sh <build dir> [seconds] [connections]
set -euo pipefail
build=$(cd "$1" && pwd)
secs=${2:-5}
conns=${3:-64}
source "$(dirname "$0")/program_env.sh"
sql Quarn -e "INSERT INTO sys_users (fid, fname, fpassword, fmplist) VALUES ('nt', 'NT', MD5('pw'), 'MP1,MP2')"
(cd "$work" && exec "$build/tollgate/tollgate" >"$work/out.log" 2>&1) & pid=$!
for _ in $(seq 300); do curl -s "http://127.0.0.1:$port/hello" >/dev/null && break; sleep 0.1; done
acc="http://127.0.0.1:$port/ntripcaster/conf/account?clientid=nt&pass=pw&reqservice=MP1"
echo "reply: $(curl -s "$acc")"
queries() { sql -N -e "SHOW GLOBAL STATUS LIKE 'Com_select'" | awk '{print $2}'; }

printf "%-28s %5s | %10s %9s %9s\n" route conns "req/s" p50 p99
for path in "/hello" "/ntripcaster/conf/account?clientid=nt&pass=pw&reqservice=MP1"; do
  url="http://127.0.0.1:$port$path"
  wrk -t1 -c"$conns" -d1s "$url" >/dev/null
  before=$(queries)
  wrk -t2 -c"$conns" -d"${secs}s" --latency "$url" | awk -v n="${path%%\?*}" -v c="$conns" '
    /Requests\/sec:/ {rps=$2}
    /^ +50%/ {p50=$2}
    /^ +99%/ {p99=$2}
    END {printf "%-28s %5s | %10s %9s %9s\n", n, c, rps, p50, p99}'
  echo "  selects during the run: $(( $(queries) - before ))"
done
