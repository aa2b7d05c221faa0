#!/usr/bin/env bash
# A/B of the program against a reference build on two routes: the dashboard
# list "/robot/informationpreview" (10 000 stations, STATIONS=n for another
# count) and the stations' log intake "/sys/log/add" (one log line a POST).
# Both Release programs run at once on one private MariaDB, each in its own
# directory and port; wrk (2 threads, keep-alive) loads them in turn, the
# order swapped every round. Beside req/s, the program's CPU time per request
# (user + system, from /proc). After each intake run the script waits until
# every answered POST's row is in the station's month table, so the pass's
# writes never overlap the other program's run; the rows are counted. The
# statements the server was sent per request ("stm/r", its Questions) show
# the round trips a request costs.
# Usage: [STATIONS=n] [ROUTES="preview intake"] webapi_ab.sh <bench build dir> <reference bench build dir>
#          [seconds] [rounds] [preview connections] [intake connections]
set -euo pipefail
stations=${STATIONS:-10000}
build=$(cd "$1" && pwd)
refbuild=$(cd "$2" && pwd)
secs=${3:-5}
rounds=${4:-5}
pconns=${5:-8}
lconns=${6:-16}
source "$(dirname "$0")/program_env.sh"
seed_stations "$stations"

# The reference in a directory of its own, on a port of its own.
refwork=$work/ref
mkdir -p "$refwork"
refport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed "s/127.0.0.1:$port/127.0.0.1:$refport/" "$work/app.config.json" >"$refwork/app.config.json"
cp "$work/datasource.config.json" "$refwork/"
(cd "$work" && exec "$build/tollgate/tollgate" >"$work/out.log" 2>&1) & pid=$!
(cd "$refwork" && exec "$refbuild/tollgate/tollgate" >"$refwork/out.log" 2>&1) & prog=$!
for p in "$port" "$refport"; do
  for _ in $(seq 3000); do curl -s "http://127.0.0.1:$p/hello" >/dev/null && break; sleep 0.01; done
done
sleep 5
token() {
  curl -s "http://127.0.0.1:$1/api/web/sys/login?userid=bench&pass=pw" |
    python3 -c 'import json,sys; print(json.load(sys.stdin).get("token", ""))'
}
newtok=$(token "$port"); reftok=$(token "$refport")
[ -n "$newtok" ] && [ -n "$reftok" ] || { echo "no login token" >&2; exit 1; }

station=0b000001
cat >"$work/log.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"list":[{"t":1765950000,"lvl":"INFO","src":"rtk","msg":"卫星数 24, 差分龄期 1.0 s, 固定解"}]}'
LUA
# One line through each, then the station's month table is the one that
# holds rows for it.
for p in "$port" "$refport"; do
  reply=$(curl -s -X POST -H 'Content-Type: application/json' \
    -d '{"list":[{"t":1765950000,"lvl":"INFO","src":"rtk","msg":"warm-up"}]}' \
    "http://127.0.0.1:$p/sys/log/add?id=$station")
  [ -z "$reply" ] || { echo "log intake on port $p answered: $reply" >&2; exit 1; }
done
logtable=
for _ in $(seq 200); do
  for t in $(sql -N QuarnLogs -e "SHOW TABLES LIKE 'gnss\\_receiver\\_%'"); do
    [ "$(sql -N QuarnLogs -e "SELECT COUNT(*) FROM \`$t\` WHERE fname = '$station'")" -ge 2 ] && logtable=$t
  done
  [ -n "$logtable" ] && break
  sleep 0.1
done
[ -n "$logtable" ] || { echo "the warm-up lines did not land" >&2; exit 1; }
logrows() { sql -N QuarnLogs -e "SELECT COUNT(*) FROM \`$logtable\`"; }

cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
tick=$(getconf CLK_TCK)
# Statements the server was sent (by every client: the idle program's and
# this script's few are in it too).
questions() { sql -N -e "SHOW GLOBAL STATUS LIKE 'Questions'" | cut -f2; }
# url pid conns [script] -> "req/s cpu-us-per-request requests statements-per-request errors"
rps() {
  local c0 c1 q0 q1 out
  c0=$(cpu "$2"); q0=$(questions)
  out=$(wrk -t2 -c"$3" -d"${secs}s" --timeout 60s ${4:+-s "$4"} "$1")
  c1=$(cpu "$2"); q1=$(questions)
  echo "$out" | awk -v c="$((c1 - c0))" -v t="$tick" -v q="$((q1 - q0))" '
    /requests in/ {n=$1}
    /Requests\/sec:/ {r=$2}
    /Non-2xx|Socket errors/ {e=e $0 ";"}
    END {printf "%s %.1f %d %.2f %s", r, c / t * 1e6 / n, n, q / n, (e == "" ? "-" : "\"" e "\"")}'
}
# Waits until the table holds at least n rows and has stopped growing.
landed() {
  local want=$1 last=-1 now stable=0
  for _ in $(seq 1200); do
    now=$(logrows)
    if [ "$now" -ge "$want" ] && [ "$now" = "$last" ]; then stable=$((stable + 1)); else stable=0; fi
    [ "$stable" -ge 5 ] && break
    last=$now
    sleep 0.1
  done
  echo "$now"
}
median() { sort -n | awk '{v[NR]=$1} END {print (NR%2)? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

printf "%-8s %5s | %10s %8s %6s | %10s %8s %6s | %5s %5s | %s\n" route round "ref req/s" "cpu us" "stm/r" \
  "new req/s" "cpu us" "stm/r" ratio cpu "load (1 min)"
for route in ${ROUTES:-preview intake}; do
  if [ "$route" = preview ]; then
    newurl="http://127.0.0.1:$port/robot/informationpreview?x=1&token=$newtok"
    refurl="http://127.0.0.1:$refport/robot/informationpreview?x=1&token=$reftok"
    conns=$pconns script=
    cmp <(curl -s "$newurl" | wc -c) <(curl -s "$refurl" | wc -c) || echo "preview replies differ in size" >&2
  else
    newurl="http://127.0.0.1:$port/sys/log/add?id=$station"
    refurl="http://127.0.0.1:$refport/sys/log/add?id=$station"
    conns=$lconns script=$work/log.lua
  fi
  one() {  # url pid -> result; for the intake, waits for its rows
    local res n rows now
    [ -z "$script" ] || rows=$(logrows)
    res=$(rps "$1" "$2" "$conns" "$script")
    if [ -n "$script" ]; then
      n=$(echo "$res" | cut -d' ' -f3)
      now=$(landed $((rows + n)))
      echo "$([ "$2" = "$pid" ] && echo new || echo ref) rows=$((now - rows)) answered=$n" >>"$work/rows.log"
    fi
    echo "$res"
  }
  wrk -t2 -c"$conns" -d1s ${script:+-s "$script"} "$refurl" >/dev/null
  wrk -t2 -c"$conns" -d1s ${script:+-s "$script"} "$newurl" >/dev/null
  [ -z "$script" ] || landed "$(logrows)" >/dev/null
  ratios=(); cpus=()
  for r in $(seq "$rounds"); do
    if (( r % 2 )); then a=$(one "$refurl" "$prog"); b=$(one "$newurl" "$pid")
    else b=$(one "$newurl" "$pid"); a=$(one "$refurl" "$prog"); fi
    ra=$(echo "$a" | cut -d' ' -f1); ca=$(echo "$a" | cut -d' ' -f2)
    rb=$(echo "$b" | cut -d' ' -f1); cb=$(echo "$b" | cut -d' ' -f2)
    ratio=$(awk -v a="$ra" -v b="$rb" 'BEGIN{printf "%.3f", b/a}')
    cratio=$(awk -v a="$ca" -v b="$cb" 'BEGIN{printf "%.3f", b/a}')
    ratios+=("$ratio"); cpus+=("$cratio")
    printf "%-8s %5s | %10s %8s %6s | %10s %8s %6s | %5s %5s | %s\n" "$route" "$r" "$ra" "$ca" \
      "$(echo "$a" | cut -d' ' -f4)" "$rb" "$cb" "$(echo "$b" | cut -d' ' -f4)" "$ratio" "$cratio" \
      "$(cut -d' ' -f1 /proc/loadavg)"
    for x in "$a" "$b"; do
      e=$(echo "$x" | cut -d' ' -f5-)
      [ "$e" = "-" ] || echo "  errors: $e"
    done
  done
  printf "%-8s median ratio: req/s %s, cpu per request %s\n" "$route" \
    "$(printf "%s\n" "${ratios[@]}" | median)" "$(printf "%s\n" "${cpus[@]}" | median)"
done
if [ -f "$work/rows.log" ]; then
  echo "intake rows landed and POSTs answered, per run in run order:"
  sed 's/^/  /' "$work/rows.log"
fi
