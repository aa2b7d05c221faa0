#!/usr/bin/env bash
# Loopback load test of "/ntripcaster/conf/account" (warm cache) against
# "/hello" of the same program in one run, wrk with keep-alive; counts the
# statements the server ran during the account load.
# Usage: casters_wrk.sh <build dir> [seconds] [connections]
set -euo pipefail
build=$(cd "$1" && pwd)
secs=${2:-5}
conns=${3:-64}
root=$(cd "$(dirname "$0")/.." && pwd)
dbdir=$(mktemp -d)
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  bash "$root/tests/support/mariadb.sh" stop "$dbdir" >/dev/null
  rm -rf "$dbdir" "$work"
}
trap cleanup EXIT
bash "$root/tests/support/mariadb.sh" start "$dbdir" >/dev/null
# shellcheck disable=SC1091
source "$dbdir/facts.env"
conn="$DB_USER:$DB_PASSWORD@tcp($DB_HOST:$DB_PORT)/"
sql() { mariadb --protocol=tcp -h"$DB_HOST" -P"$DB_PORT" -u"$DB_USER" -p"$DB_PASSWORD" "$@"; }

"$build/tollgate/tollgate-schema" --conn "$conn" --main Quarn --logs QuarnLogs --monthly none
sql Quarn -e "INSERT INTO sys_users (fid, fname, fpassword, fmplist) VALUES ('nt', 'NT', MD5('pw'), 'MP1,MP2')"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/app.config.json" <<JSON
{"http":{"addr":"127.0.0.1:$port"},"token-signing-key":"benchbenchbe","ws-url":"ws://127.0.0.1:9/ws"}
JSON
cat >"$work/datasource.config.json" <<JSON
{"datasource":[{"id":"main","connstring":"${conn}Quarn","drivername":"mysql","dbtype":"mysql"},
{"id":"logs","connstring":"${conn}QuarnLogs","drivername":"mysql","dbtype":"mysql"}]}
JSON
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
