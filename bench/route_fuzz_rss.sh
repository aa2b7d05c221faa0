#!/usr/bin/env bash
# Memory of the Release program under random requests (bench/route_fuzz.py):
# a private MariaDB with the schema and a few stations, the program, the
# fuzzer for the given seconds; the resident size every 10 s, then glibc's
# malloc statistics (per arena: bytes taken from the system and in use, via
# gdb) at the end. Extra environment for the program (e.g. MALLOC_ARENA_MAX=2)
# goes in PROG_ENV; WRAP prefixes it (e.g. "heaptrack -o /tmp/h").
# Usage: [PROG_ENV="K=V ..."] [WRAP=...] route_fuzz_rss.sh <bench build dir> [seconds] [connections]
#        [fuzzer processes]
set -euo pipefail
build=$(cd "$1" && pwd)
secs=${2:-120}
conns=${3:-32}
procs=${4:-4}
source "$(dirname "$0")/program_env.sh"
source "$(dirname "$0")/program_mem.sh"
sql Quarn <<SQL
INSERT INTO sys_users (fid, fname, fpassword, fproject) VALUES ('bench', 'Bench', 'pw', '*');
INSERT INTO gnss_device (ftid, fcode, fname, fmap, fproject, fstatus, ftype, fcreatetime)
  SELECT CONCAT('0b', LPAD(seq, 6, '0')), CONCAT('C', seq), CONCAT('站点', seq), CONCAT('MP', seq),
         CONCAT('p', seq % 10), 1, 'GNSS', NOW()
  FROM seq_1_to_100;
SQL
# shellcheck disable=SC2086
(cd "$work" && exec env ${PROG_ENV:-} ${WRAP:-} "$build/tollgate/tollgate" >"$work/out.log" 2>&1) & pid=$!
for _ in $(seq 3000); do curl -s "http://127.0.0.1:$port/hello" >/dev/null && break; sleep 0.02; done
# The program: $pid itself, or (under WRAP) a process below it; never one
# found by name (other programs of that name may run).
below() { echo "$1"; for c in $(pgrep -P "$1"); do below "$c"; done; }
for p in $(below "$pid"); do
  [ "$(cat "/proc/$p/comm" 2>/dev/null)" = tollgate ] && prog=$p && break
done
[ -n "$prog" ] || { echo "program not found" >&2; exit 1; }
rss() { awk '/^VmRSS:/ {print int($2 / 1024)}' "/proc/$prog/status"; }
login=$(curl -s "http://127.0.0.1:$port/api/web/sys/login?userid=bench&pass=pw")
token=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1]).get("token", ""))' "$login")
echo "resident before: $(rss) MB ($(ls /proc/$prog/task | wc -l) threads)"
fuzz=()
for i in $(seq "$procs"); do
  python3 "$root/bench/route_fuzz.py" "$port" "$token" "$secs" "$((conns / procs))" "$i" &
  fuzz+=($!)
done
t=0
while kill -0 "${fuzz[0]}" 2>/dev/null; do
  sleep 10
  t=$((t + 10))
  echo "t=${t}s resident $(rss) MB ($(ls /proc/$prog/task | wc -l) threads)"
done
wait "${fuzz[@]}"
sleep 5
echo "resident 5 s after: $(rss) MB"
# glibc's view: heaps (arenas), bytes taken from the system, bytes free in
# them; then the resident size after malloc_trim(0) gives back free pages.
echo "malloc: $(malloc_summary "$prog" "$work/mi1.xml")"
gdb -p "$prog" -batch -ex 'call (int)malloc_trim(0)' >/dev/null 2>&1 || true
echo "resident after malloc_trim(0): $(rss) MB"
# Where the resident bytes lie: mappings of the program by kind.
mappings "$prog"
