#!/usr/bin/env bash
# Starts or stops a private MariaDB server for the tests.
#   mariadb.sh start DIR   install a datadir under DIR, start mariadbd on
#                          127.0.0.1 with a free port, create a test user with a
#                          random password, write DIR/facts.env
#                          The server runs at UTC+8 like the tests' processes,
#                          with a strict sql_mode set explicitly.
#                          TAVO_MARIADBD_EXTRA adds server options (a test's
#                          own server: a small max_allowed_packet, ...).
#                          TAVO_MARIADBD_PRELOAD names a library preloaded
#                          into the server alone (a faked clock: preloaded
#                          into this script, libfaketime's shared state is
#                          removed by the first of its subshells to end).
#                          TAVO_MARIADBD_LAZY_COMMIT=1 writes the redo log at
#                          each commit without syncing it to disk: a killed
#                          server keeps every commit, only a crash of the
#                          machine would lose the last second's. The test
#                          suite sets it; benchmarks run at the defaults.
#   mariadb.sh stop DIR    stop the server recorded in DIR/mariadbd.pid
#   mariadb.sh kill DIR    kill that server at once (SIGKILL), keeping its
#                          datadir and DIR/facts.env
#   mariadb.sh restart DIR start the server again on DIR's datadir and the
#                          port of DIR/facts.env (after kill)
# One run uses DIR at a time: the process that called start (ctest, or the
# calling script) owns it. The server holds DIR/lock (flock) for its life.
# While the lock is held and the owner lives, a start or stop from another
# process is refused; a server whose owner is gone is stopped by the next
# start.
set -euo pipefail

cmd=${1:?start|stop}
dir=${2:?directory}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
datadir=$dir/data
sock=$dir/mysqld.sock
# Socket paths are limited to about 108 bytes.
if [ ${#sock} -gt 100 ]; then
  sock=/tmp/tavo-db-$(echo "$dir" | md5sum | cut -c1-12).sock
fi
pidfile=$dir/mariadbd.pid
facts=$dir/facts.env
log=$dir/mariadbd.log
lockfile=$dir/lock
ownerfile=$dir/owner
me=$PPID

# True when another process owns DIR and still lives.
other_owner_alive() {
  local owner
  owner=$(cat "$ownerfile" 2>/dev/null || true)
  [ -n "$owner" ] && [ "$owner" != "$me" ] && kill -0 "$owner" 2>/dev/null
}

stop_server() {
  [ -f "$pidfile" ] || return 0
  local pid
  pid=$(cat "$pidfile")
  # A stale pid may have been handed to another program meanwhile.
  if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = mariadbd ]; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$pidfile" "$facts"
}

# Runs mariadbd on $datadir and port $1 in the background (its pid in srv)
# and waits until it answers; 0 when it does.
run_server() {
  local port=$1
  rm -f "$sock" "$pidfile"
  ${TAVO_MARIADBD_PRELOAD:+env LD_PRELOAD=$TAVO_MARIADBD_PRELOAD} \
    mariadbd --no-defaults --user=root --datadir="$datadir" --tmpdir="$tmpdir" --bind-address=127.0.0.1 \
    --port="$port" --socket="$sock" --pid-file="$pidfile" --log-error="$log" \
    --skip-name-resolve --innodb-buffer-pool-size=64M --innodb-log-file-size=16M \
    --max-connections=400 --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --default-time-zone=+08:00 \
    --sql-mode=STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION \
    ${TAVO_MARIADBD_LAZY_COMMIT:+--innodb-flush-log-at-trx-commit=2} \
    ${TAVO_MARIADBD_EXTRA:-} >/dev/null 2>&1 &
  srv=$!
  # A loaded machine can take a while to start the server.
  local deadline=$(( $(date +%s) + 90 ))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    if ! kill -0 "$srv" 2>/dev/null; then
      echo "mariadb.sh: server exited on port $port" >&2
      return 1  # most likely the port was taken
    fi
    if mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1; then
      echo "$srv" >"$pidfile"
      return 0
    fi
    sleep 0.05
  done
  echo "mariadb.sh: no answer on port $port" >&2
  kill "$srv" 2>/dev/null || true
  wait "$srv" 2>/dev/null || true
  return 1
}

tmpdir=$dir/tmp
case "$cmd" in
  stop)
    if other_owner_alive; then
      echo "mariadb.sh: not stopping the server in $dir: it belongs to the run of pid $(cat "$ownerfile")" >&2
      exit 1
    fi
    stop_server
    rm -f "$ownerfile"
    exit 0
    ;;
  kill)
    if [ -f "$pidfile" ]; then
      pid=$(cat "$pidfile")
      kill -9 "$pid" 2>/dev/null || true
      # Gone for good before a restart: a loaded machine may take seconds to
      # reap a large server, which holds its data files until then.
      for _ in $(seq 1 6000); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.01
      done
      rm -f "$pidfile"
    fi
    exit 0
    ;;
  restart)
    port=$(sed -n 's/^DB_PORT=//p' "$facts")
    [ -n "$port" ] || { echo "mariadb.sh: no port in $facts" >&2; exit 1; }
    # The port may take a moment to be free again.
    for attempt in 1 2 3 4 5; do
      run_server "$port" && exit 0
      sleep 0.2
    done
    tail -n 30 "$log" >&2 || true
    exit 1
    ;;
  start) ;;
  *)
    echo "usage: $0 start|stop|kill|restart DIR" >&2
    exit 2
    ;;
esac

# Fd 9 stays open in the server, which so holds the lock until it ends.
exec 9>>"$lockfile"
if ! flock -n 9; then
  if other_owner_alive; then
    echo "mariadb.sh: $dir is in use by the run of pid $(cat "$ownerfile") (server pid" \
      "$(cat "$pidfile" 2>/dev/null || echo "not yet written")); not starting a second server there" >&2
    exit 1
  fi
  # Left by a run that is gone.
  stop_server
  if ! flock -w 30 9; then
    echo "mariadb.sh: $dir stays locked by a server of a run that is gone" >&2
    exit 1
  fi
fi
echo "$me" >"$ownerfile"
# A server recorded here that holds no lock (its run crashed before it took
# one, or an older copy of this script started it), or this run's own.
stop_server
# A private temporary directory: servers that share /tmp can trip over each
# other's temporary tables while installing.
installed=0
for attempt in 1 2 3; do
  rm -rf "$datadir" "$tmpdir"
  mkdir -p "$datadir" "$tmpdir"
  if mariadb-install-db --no-defaults --datadir="$datadir" --tmpdir="$tmpdir" --user=root \
    --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1; then
    installed=1
    break
  fi
  echo "mariadb.sh: mariadb-install-db failed (attempt $attempt)" >&2
  tail -n 40 "$dir/install.log" >&2
done
[ "$installed" = 1 ] || exit 1

password=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')
started=0
for attempt in 1 2 3 4 5 6 7 8; do
  port=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
  if run_server "$port"; then
    started=1
    break
  fi
  echo "mariadb.sh: attempt $attempt failed" >&2
done
if [ "$started" != 1 ]; then
  echo "mariadb.sh: server did not start" >&2
  tail -n 30 "$log" >&2 || true
  exit 1
fi

if ! mariadb --no-defaults --socket="$sock" -uroot <<SQL
CREATE USER 'tavo'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER 'tavo'@'localhost' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO 'tavo'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO 'tavo'@'localhost' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
then
  echo "mariadb.sh: could not create the test user" >&2
  tail -n 30 "$log" >&2 || true
  exit 1
fi

umask 077
cat >"$facts" <<FACTS
DB_HOST=127.0.0.1
DB_PORT=$port
DB_USER=tavo
DB_PASSWORD=$password
DB_SOCKET=$sock
FACTS
echo "mariadb.sh: server $srv on 127.0.0.1:$port"
