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
mi() {
  gdb -p "$prog" -batch -ex "call (void*)fopen(\"$1\",\"w\")" -ex 'call (int)malloc_info(0,$1)' \
    -ex 'call (int)fclose($1)' >/dev/null 2>&1 || true
  python3 - "$1" <<'PY'
import sys, xml.etree.ElementTree as ET
m = ET.parse(sys.argv[1]).getroot()
heaps = m.findall("heap")
sysb = sum(int(h.find("system[@type='current']").get("size")) for h in heaps)
free = sum(int(t.get("size")) for h in heaps for t in h.findall("total") if t.get("type") in ("fast", "rest"))
mm = [t for t in m.findall("total") if t.get("type") == "mmap"][0]
big = sorted(((int(h.find("system[@type='current']").get("size")),
               sum(int(t.get("size")) for t in h.findall("total") if t.get("type") in ("fast", "rest")))
              for h in heaps), reverse=True)[:5]
print("arenas %d: %d MB from the system, %d MB of it free; mmapped %d MB in %s blocks; largest arenas (MB, free MB) %s" % (
    len(heaps), sysb >> 20, free >> 20, int(mm.get("size")) >> 20, mm.get("count"),
    [(b >> 20, f >> 20) for b, f in big]))
PY
}
echo "malloc: $(mi "$work/mi1.xml")"
python3 - "/proc/$prog/smaps" <<'PY'
import re, sys
kinds = {}
cur = None
for line in open(sys.argv[1]):
    m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$", line)
    if m:
        size = int(m.group(2), 16) - int(m.group(1), 16)
        name = m.group(3).strip()
        if name.startswith("/"):
            cur = "files"
        elif name:
            cur = name
        elif size in (8 << 20, (8 << 20) + 4096):
            cur = "thread stacks (8 MiB maps)"
        elif size == 64 << 20 or size == 128 << 20:
            cur = "arena heaps (64 MiB maps)"
        else:
            cur = "other anonymous"
        continue
    if line.startswith("Rss:") and cur:
        kinds[cur] = kinds.get(cur, 0) + int(line.split()[1])
for k, v in sorted(kinds.items(), key=lambda kv: -kv[1]):
    print("  %-58s %6d MB" % (k, v >> 10))
PY
gdb -p "$prog" -batch -ex 'call (int)malloc_trim(0)' >/dev/null 2>&1 || true
echo "resident after malloc_trim(0): $(rss) MB"
echo "malloc: $(mi "$work/mi2.xml")"
grep -c '被拒绝丢弃' "$work/out.log" | sed 's/^/refusal lines in the log: /'
sql -N -e "SELECT COUNT(*) FROM Quarn.gnss_status; SELECT table_name, table_rows FROM information_schema.tables
  WHERE table_schema='QuarnLogs' AND table_name LIKE 'gnss_real%' AND table_rows > 0 LIMIT 3" | tr '\n' ' '
echo
