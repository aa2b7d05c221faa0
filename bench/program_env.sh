# shellcheck shell=bash
# Sourced by the load scripts that run the Release program: a private MariaDB
# (removed at exit with the work directory) with the schema made by the
# program's schema tool, sql() to reach it, seed_stations() for the
# dashboard's stations, a free port and the program's two
# configuration files in $work. The caller sets build (the build directory)
# first, starts the program as "... & pid=$!" (prog too when it runs below a
# wrapper).
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dbdir=$(mktemp -d)
work=$(mktemp -d)
pid=
prog=
cleanup() {
  # The program itself stopped in order (under a wrapper it is not $pid).
  if [ -n "$prog" ]; then kill "$prog" 2>/dev/null || true; fi
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  bash "$root/tests/support/mariadb.sh" stop "$dbdir" >/dev/null
  rm -rf "$dbdir" "$work"
}
trap cleanup EXIT
bash "$root/tests/support/mariadb.sh" start "$dbdir" >/dev/null
# shellcheck disable=SC1091
source "$dbdir/facts.env"
conn="$DB_USER:$DB_PASSWORD@tcp($DB_HOST:$DB_PORT)/"
sql() { mariadb --protocol=tcp -h"$DB_HOST" -P"$DB_PORT" -u"$DB_USER" -p"$DB_PASSWORD" "$@"; }
# The user "bench" (password "pw", every project) and n stations
# ("0b000001"...) in gnss_device, each with its gnss_status row.
seed_stations() {
  sql Quarn <<SQL
INSERT INTO sys_users (fid, fname, fpassword, fproject) VALUES ('bench', 'Bench', 'pw', '*');
INSERT INTO gnss_device (ftid, fcode, fname, fmap, fproject, fstatus, fwarnstatus, falarm, ftype, fcreatetime)
  SELECT CONCAT('0b', LPAD(seq, 6, '0')), CONCAT('C', seq), CONCAT('站点', seq), CONCAT('MP', seq),
         CONCAT('p', seq % 10), IF(seq % 3 = 0, 2, 1), seq % 2, IF(seq % 7 = 0, 3, 0), 'GNSS',
         NOW() - INTERVAL (seq % 30) DAY
  FROM seq_1_to_$1;
INSERT INTO gnss_status (fid, ftime, ftime2, ftemp, fram, fcpu, fmonitor, finputvoltage, fbatteryvoltage, fver,
                         frun, flng, flat, fhigh)
  SELECT CONCAT('0b', LPAD(seq, 6, '0')), NOW(), NOW(), 35.5, 40.25, 12.5, 1, 12.1, 3.9, 'v1.2.3', 1234,
         120.123456, 30.123456, 12.3
  FROM seq_1_to_$1;
SQL
}
"$build/tollgate/tollgate-schema" --conn "$conn" --main Quarn --logs QuarnLogs --monthly none
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/app.config.json" <<JSON
{"http":{"addr":"127.0.0.1:$port"},"token-signing-key":"benchbenchbe","ws-url":"ws://127.0.0.1:9/ws"}
JSON
cat >"$work/datasource.config.json" <<JSON
{"datasource":[{"id":"main","connstring":"${conn}Quarn","drivername":"mysql","dbtype":"mysql"},
{"id":"logs","connstring":"${conn}QuarnLogs","drivername":"mysql","dbtype":"mysql"}]}
JSON
