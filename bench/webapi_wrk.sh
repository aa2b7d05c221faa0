#!/usr/bin/env bash
# Loopback load test of two dashboard routes of the program against the same
# statements fetched bare through Connector/C, in one run: a private MariaDB
# with the schema, 10 000 stations (STATIONS=n for another count) and 1 M
# status reports (6 000 of them of the station asked for), the Release
# program, wrk with keep-alive. The program's resident size is sampled during
# each load (the largest sample) and read again 5 s after it.
# Usage: [STATIONS=n] webapi_wrk.sh <bench build dir> [seconds] [connections...]
set -euo pipefail
stations=${STATIONS:-10000}
build=$(cd "$1" && pwd)
secs=${2:-5}
shift $(( $# > 1 ? 2 : 1 ))
conns=("$@")
[ ${#conns[@]} -gt 0 ] || conns=(1 8)
source "$(dirname "$0")/program_env.sh"
seed_stations "$stations"
sql QuarnLogs <<SQL
INSERT INTO gnss_real_status (fid, ftime, ftime2, fram, fcpu, finputvoltage, fbatteryvoltage, fmonitor, fmonitorall)
  SELECT CONCAT('0b', LPAD(1 + seq % $stations, 6, '0')), NOW() - INTERVAL seq SECOND, NOW() - INTERVAL seq SECOND,
         40 + seq % 50, 10 + seq % 80, 12.1, 3.9, 1, 1
  FROM seq_1_to_994000;
INSERT INTO gnss_real_status (fid, ftime, ftime2, fram, fcpu, finputvoltage, fbatteryvoltage, fmonitor, fmonitorall)
  SELECT '0b000001', NOW() - INTERVAL seq MINUTE, NOW() - INTERVAL seq MINUTE, 40, 10, 12.1, 3.9, 1, 1
  FROM seq_1_to_6000;
SQL

# Start-up to the first "/hello" (the database already answers), then the
# resident size once the start-up's single-record reloads have run; twice:
# on the fresh database (the month tables are made) and started again.
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
for start in fresh again; do
  if [ -n "$pid" ]; then
    kill "$pid"
    wait "$pid" 2>/dev/null || true
  fi
  t0=$(date +%s.%N)
  (cd "$work" && exec "$build/tollgate/tollgate" >"$work/out.log" 2>&1) & pid=$!
  for _ in $(seq 3000); do curl -s "http://127.0.0.1:$port/hello" >/dev/null && break; sleep 0.01; done
  t1=$(date +%s.%N)
  sleep 10
  printf "start-up to first /hello (%s): %.2f s (%s stations); resident 10 s later: %s MB\n" \
    "$start" "$(echo "$t1 - $t0" | bc)" "$stations" "$(( $(rss) / 1024 ))"
done
login=$(curl -s "http://127.0.0.1:$port/api/web/sys/login?userid=bench&pass=pw" || true)
token=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1]).get("token", ""))' "$login" 2>/dev/null || true)
if [ -z "$token" ]; then
  echo "no login token: $login" >&2
  for f in "$work/out.log" "$work"/log/*; do [ -f "$f" ] && { echo "== $f"; tail -n 20 "$f"; } >&2; done
  exit 1
fi

preview_sql="SELECT d.fcode, s.fcpu, s.ftemp, s.fram, s.flng, s.flat, s.fhigh, s.ftime, s.fmonitor, s.finputvoltage, \
s.fbatteryvoltage, d.ftype, d.ftid, s.fver, s.frun, d.fmap FROM gnss_device d LEFT JOIN gnss_status s ON s.fid = d.ftid"
cpu_sql="SELECT r.fram, r.fcpu, r.ftime2, r.finputvoltage, r.fbatteryvoltage, r.fmonitor, r.fmonitorall \
FROM gnss_real_status r INNER JOIN \`Quarn\`.gnss_device d ON d.ftid = r.fid WHERE 1 = 1 \
AND (d.fcode = 'C1' OR d.ftid = 'C1') ORDER BY r.ftime2 DESC LIMIT 1000"

# The largest resident size sampled while the command runs, in MB.
peak_rss() {
  local peak=0 r
  "$@" &
  local job=$!
  while kill -0 "$job" 2>/dev/null; do
    r=$(rss)
    [ "$r" -gt "$peak" ] && peak=$r
    sleep 0.1
  done
  wait "$job"
  echo "$(( peak / 1024 ))" >"$work/peak"
}
printf "%-26s %5s | %10s %9s %9s | %s\n" route conns "req/s" p50 p99 "reply bytes, resident during / 5 s after"
run() {  # name db sql path
  local name=$1 db=$2 q=$3 path=$4 c url bytes
  url="http://127.0.0.1:$port$path&token=$token"
  bytes=$(curl -s "$url" | wc -c)
  for c in "${conns[@]}"; do
    wrk -t1 -c"$c" -d1s --timeout 60s "$url" >/dev/null
    peak_rss wrk -t"$(( c < 2 ? 1 : 2 ))" -c"$c" -d"${secs}s" --timeout 60s --latency "$url" >"$work/wrk.out"
    sleep 5
    awk -v n="$name" -v c="$c" -v b="$bytes" -v peak="$(cat "$work/peak")" -v after="$(( $(rss) / 1024 ))" '
      /Requests\/sec:/ {rps=$2}
      /^ +50%/ {p50=$2}
      /^ +99%/ {p99=$2}
      END {printf "%-26s %5s | %10s %9s %9s | %s bytes, %s / %s MB\n", n, c, rps, p50, p99, b, peak, after}' \
      "$work/wrk.out"
    for mode in reuse connect; do
      "$build/bench/webapi_bare_fetch" "$dbdir/facts.env" "$db" "$c" "$secs" "$mode" "$q" |
        awk -v n="bare, $mode" -v c="$c" '{printf "  %-24s %5s | %10s %7sms %7sms | %s rows\n", n, c, $1, $2, $3, $4}'
    done
  done
}
run "informationpreview (all)" Quarn "$preview_sql" "/robot/informationpreview?x=1"
run "cpumemory (1000 newest)" QuarnLogs "$cpu_sql" "/robot/cpumemory?id=C1"

# 1 MB request bodies on 8 connections beside the whole list on 8 more.
cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = string.rep("x", 1048576)
LUA
wrk -t1 -c8 -d"${secs}s" --timeout 60s -s "$work/post.lua" "http://127.0.0.1:$port/hello" >/dev/null &
post=$!
peak_rss wrk -t1 -c8 -d"${secs}s" --timeout 60s "http://127.0.0.1:$port/robot/informationpreview?token=$token" \
  >/dev/null
wait "$post"
sleep 5
printf "1 MB bodies beside the list, 8 + 8 connections: resident during / 5 s after: %s / %s MB\n" \
  "$(cat "$work/peak")" "$(( $(rss) / 1024 ))"
