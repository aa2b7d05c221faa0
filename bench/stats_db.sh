#!/usr/bin/env bash
# The private MariaDB server of the statistics benchmarks. Unlike the tests'
# server its data directory is kept between runs, so the data set is built
# once and reused.
#   stats_db.sh start DIR   start mariadbd on DIR/data (installed when
#                           missing) on 127.0.0.1 with a free port; writes
#                           DIR/facts.env (the tests' facts format)
#   stats_db.sh stop DIR    stop it
#   stats_db.sh wipe DIR    stop it and remove DIR
set -euo pipefail

cmd=${1:?start|stop|wipe}
dir=${2:?directory}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
datadir=$dir/data
tmpdir=$dir/tmp
sock=$dir/mysqld.sock
if [ ${#sock} -gt 100 ]; then
  sock=/tmp/tavo-stats-$(echo "$dir" | md5sum | cut -c1-12).sock
fi
pidfile=$dir/mariadbd.pid
facts=$dir/facts.env
pwfile=$dir/password
log=$dir/mariadbd.log

stop_server() {
  [ -f "$pidfile" ] || return 0
  local pid
  pid=$(cat "$pidfile")
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 600); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  rm -f "$pidfile" "$facts"
}

case "$cmd" in
  stop) stop_server; exit 0 ;;
  wipe) stop_server; rm -rf "$dir"; exit 0 ;;
  start) ;;
  *) echo "usage: $0 start|stop|wipe DIR" >&2; exit 2 ;;
esac

if [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null && [ -f "$facts" ]; then
  exit 0
fi
stop_server
fresh=0
if [ ! -d "$datadir/mysql" ]; then
  rm -rf "$datadir" "$tmpdir"
  mkdir -p "$datadir" "$tmpdir"
  mariadb-install-db --no-defaults --datadir="$datadir" --tmpdir="$tmpdir" --user=root \
    --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1
  fresh=1
fi
mkdir -p "$tmpdir"

started=0
for attempt in 1 2 3 4 5 6 7 8; do
  port=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
  rm -f "$sock" "$pidfile"
  mariadbd --no-defaults --user=root --datadir="$datadir" --tmpdir="$tmpdir" --bind-address=127.0.0.1 \
    --port="$port" --socket="$sock" --pid-file="$pidfile" --log-error="$log" \
    --skip-name-resolve --innodb-buffer-pool-size=1G --innodb-log-file-size=256M \
    --innodb-flush-log-at-trx-commit=0 --max-connections=200 \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci --default-time-zone=+08:00 \
    --sql-mode=STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION \
    >/dev/null 2>&1 &
  srv=$!
  deadline=$(( $(date +%s) + 120 ))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    kill -0 "$srv" 2>/dev/null || break
    if mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1; then
      started=1
      break
    fi
    sleep 0.05
  done
  [ "$started" = 1 ] && break
  kill "$srv" 2>/dev/null || true
  wait "$srv" 2>/dev/null || true
done
[ "$started" = 1 ] || { echo "stats_db.sh: server did not start" >&2; tail -n 30 "$log" >&2 || true; exit 1; }
echo "$srv" >"$pidfile"

umask 077
if [ "$fresh" = 1 ] || [ ! -f "$pwfile" ]; then
  head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$pwfile"
  password=$(cat "$pwfile")
  mariadb --no-defaults --socket="$sock" -uroot <<SQL
CREATE OR REPLACE USER 'tavo'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE OR REPLACE USER 'tavo'@'localhost' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO 'tavo'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO 'tavo'@'localhost' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
fi
password=$(cat "$pwfile")
cat >"$facts" <<FACTS
DB_HOST=127.0.0.1
DB_PORT=$port
DB_USER=tavo
DB_PASSWORD=$password
DB_SOCKET=$sock
FACTS
echo "stats_db.sh: server $srv on 127.0.0.1:$port ($dir)"
