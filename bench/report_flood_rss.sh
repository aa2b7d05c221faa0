#!/usr/bin/env bash
# Memory of the Release program under a flood of station reports from the
# data-collection service (bench/report_flood_relay): a private MariaDB with
# the schema and <stations> stations, the program subscribed to the relay,
# <frames> reports sent as fast as the socket takes them. The resident size
# and the SQL-text queues every 2 s until the flood drained, then 30 s more
# (the heap trim's checks), glibc's malloc statistics, the resident bytes by
# kind of mapping and the resident size after malloc_trim(0) (via gdb).
#
# HOLD=<s> slows the database: one session holds a global read lock (FLUSH
# TABLES WITH READ LOCK) from the first report for that many seconds, so
# every write waits and the queues fill to their bounds. PROG_ENV passes
# environment to the program, WRAP a wrapper (e.g. "heaptrack -o /tmp/h").
# Usage: [HOLD=s] [PROG_ENV="K=V ..."] [WRAP=...] report_flood_rss.sh <bench build dir> [frames] [stations]
set -euo pipefail
build=$(cd "$1" && pwd)
frames=${2:-1200000}
stations=${3:-1000}
hold=${HOLD:-0}
source "$(dirname "$0")/program_env.sh"
source "$(dirname "$0")/program_mem.sh"
relay=
holder=
cleanup_flood() {
  if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; fi
  if [ -n "$relay" ]; then kill "$relay" 2>/dev/null || true; fi
  cleanup
}
trap cleanup_flood EXIT
sql Quarn <<SQL
INSERT INTO gnss_device (ftid, fcode, fname, fmap, fproject, fstatus, ftype, fcreatetime)
  SELECT CONCAT('fl', LPAD(seq, 6, '0')), CONCAT('C', seq), CONCAT('站点', seq), CONCAT('MP', seq),
         CONCAT('p', seq % 10), 1, 'GNSS', NOW()
  FROM seq_1_to_$stations;
SQL
"$build/bench/report_flood_relay" "$frames" "$stations" >"$work/relay.out" & relay=$!
for _ in $(seq 500); do grep -q '^url ' "$work/relay.out" 2>/dev/null && break; sleep 0.02; done
url=$(awk '/^url / {print $2}' "$work/relay.out")
python3 - "$work/app.config.json" "$url" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c["ws-url"] = sys.argv[2]
json.dump(c, open(sys.argv[1], "w"))
PY
# shellcheck disable=SC2086
(cd "$work" && exec env ${PROG_ENV:-} ${WRAP:-} "$build/tollgate/tollgate" >"$work/out.log" 2>&1) & pid=$!
below() { echo "$1"; for c in $(pgrep -P "$1"); do below "$c"; done; }
for _ in $(seq 3000); do
  for p in $(below "$pid"); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = tollgate ] && prog=$p && break
  done
  [ -n "$prog" ] && break
  sleep 0.02
done
[ -n "$prog" ] || { echo "program not found" >&2; exit 1; }
for _ in $(seq 3000); do grep -q '^subscribed' "$work/relay.out" && break; sleep 0.02; done
rss() { awk '/^VmRSS:/ {print int($2 / 1024)}' "/proc/$prog/status"; }
cpu() { awk '{print $14 + $15}' "/proc/$prog/stat"; }
# "<waiting>/<bytes>" of a queue's line in /debug/dbblock.
queues() {
  curl -s --max-time 5 "http://127.0.0.1:$port/debug/dbblock" | tr -d '\r' |
    awk -F: '/^(mainDbQueue|logDbQueue):/ {printf "%s{%s} ", $1, substr($0, length($1) + 2)} /^wsCollectorLanes/ {print ""; print "  " $0}'
}
echo "resident before: $(rss) MB ($(ls /proc/$prog/task | wc -l) threads), load $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$hold" -gt 0 ]; then
  sql -e "FLUSH TABLES WITH READ LOCK; SELECT SLEEP($hold); UNLOCK TABLES;" >/dev/null & holder=$!
fi
start=$(date +%s)
peak=0
last=-1
still=0
while :; do
  sleep 2
  r=$(rss)
  [ "$r" -gt "$peak" ] && peak=$r
  q=$(queues | head -1)
  echo "t=$(($(date +%s) - start))s resident $r MB $q"
  # Drained: every frame written, nothing in the queues, and at most 10 %
  # of a core spent for two samples in a row (the lanes are idle).
  c=$(cpu)
  if grep -q '^delivered' "$work/relay.out" && [ "$((c - last))" -le 20 ] &&
    [ "$(echo "$q" | grep -o '"remain":0' | wc -l)" = 2 ]; then
    still=$((still + 1))
    [ "$still" -ge 2 ] && break
  else
    still=0
  fi
  last=$c
done
echo "drained at t=$(($(date +%s) - start))s; peak $peak MB; $(queues | tail -1)"
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
for s in 10 20 30; do
  sleep 10
  echo "resident ${s} s after the drain: $(rss) MB"
done
echo "malloc: $(malloc_summary "$prog" "$work/mi1.xml")"
mappings "$prog"
gdb -p "$prog" -batch -ex 'call (int)malloc_trim(0)' >/dev/null 2>&1 || true
echo "resident after malloc_trim(0): $(rss) MB"
echo "malloc: $(malloc_summary "$prog" "$work/mi2.xml")"
# Whether the rest is free room at the top of threads' arenas, which shrinks
# only when a free of 64 KiB or more reaches it (malloc_trim leaves it): one
# such free on every thread.
gdb -p "$prog" -batch -ex 'thread apply all call (void)free((void*)malloc(131072))' >/dev/null 2>&1 || true
echo "resident after a 128 KiB malloc and free on every thread: $(rss) MB"
grep -c '被拒绝丢弃' "$work/out.log" | sed 's/^/refusal lines in the log: /'
sql -N -e "SELECT COUNT(*) FROM Quarn.gnss_status; SELECT table_name, table_rows FROM information_schema.tables
  WHERE table_schema='QuarnLogs' AND table_name LIKE 'gnss_real%' AND table_rows > 0 LIMIT 3" | tr '\n' ' '
echo
# KEEP=1: the program stays up for a look (ends with this script).
if [ -n "${KEEP:-}" ]; then
  echo "program $prog kept"
  wait "$pid" || true
fi
