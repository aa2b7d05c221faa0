#!/usr/bin/env bash
# Memory of the Release program under random requests (bench/route_fuzz.py):
# a private MariaDB with the schema and a few stations, the program, the
# fuzzer for the given seconds; the resident size every 10 s, then glibc's
# malloc statistics (per arena: bytes taken from the system and in use, via
# gdb) at the end. Extra environment for the program (e.g. MALLOC_ARENA_MAX=2)
# goes in PROG_ENV; WRAP prefixes it (e.g. "heaptrack -o /tmp/h").
# Usage: [PROG_ENV="K=V ..."] [WRAP=...] route_fuzz_rss.sh <bench build dir> [seconds] [connections]
set -euo pipefail
build=$(cd "$1" && pwd)
secs=${2:-120}
conns=${3:-32}
root=$(cd "$(dirname "$0")/.." && pwd)
dbdir=$(mktemp -d)
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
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
sql Quarn <<SQL
INSERT INTO sys_users (fid, fname, fpassword, fproject) VALUES ('bench', 'Bench', 'pw', '*');
INSERT INTO gnss_device (ftid, fcode, fname, fmap, fproject, fstatus, ftype, fcreatetime)
  SELECT CONCAT('0b', LPAD(seq, 6, '0')), CONCAT('C', seq), CONCAT('站点', seq), CONCAT('MP', seq),
         CONCAT('p', seq % 10), 1, 'GNSS', NOW()
  FROM seq_1_to_100;
SQL
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/app.config.json" <<JSON
{"http":{"addr":"127.0.0.1:$port"},"token-signing-key":"benchbenchbe","ws-url":"ws://127.0.0.1:9/ws"}
JSON
cat >"$work/datasource.config.json" <<JSON
{"datasource":[{"id":"main","connstring":"${conn}Quarn","drivername":"mysql","dbtype":"mysql"},
{"id":"logs","connstring":"${conn}QuarnLogs","drivername":"mysql","dbtype":"mysql"}]}
JSON
# shellcheck disable=SC2086
(cd "$work" && exec env ${PROG_ENV:-} ${WRAP:-} "$build/tollgate/tollgate" >"$work/out.log" 2>&1) & pid=$!
for _ in $(seq 3000); do curl -s "http://127.0.0.1:$port/hello" >/dev/null && break; sleep 0.02; done
prog=$(pgrep -P "$pid" -f tollgate/tollgate || echo "$pid")
prog=$( [ -r "/proc/$prog/status" ] && grep -q tollgate "/proc/$prog/comm" && echo "$prog" || pgrep -n -x tollgate)
rss() { awk '/^VmRSS:/ {print int($2 / 1024)}' "/proc/$prog/status"; }
login=$(curl -s "http://127.0.0.1:$port/api/web/sys/login?userid=bench&pass=pw")
token=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1]).get("token", ""))' "$login")
echo "resident before: $(rss) MB ($(ls /proc/$prog/task | wc -l) threads)"
python3 "$root/bench/route_fuzz.py" "$port" "$token" "$secs" "$conns" &
fuzz=$!
t=0
while kill -0 "$fuzz" 2>/dev/null; do
  sleep 10
  t=$((t + 10))
  echo "t=${t}s resident $(rss) MB ($(ls /proc/$prog/task | wc -l) threads)"
done
wait "$fuzz"
sleep 5
echo "resident 5 s after: $(rss) MB"
gdb -p "$prog" -batch -ex 'call (void)malloc_stats()' >/dev/null 2>&1 || true
sleep 1
echo "== malloc_stats"
awk '/^Arena|^system bytes|^in use bytes|^Total|^max mmap/' "$work/out.log" | paste - - - | awk '{print}' | tail -n 80
grep -c "^Arena" "$work/out.log" | sed 's/^/arenas: /'
