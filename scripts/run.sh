#!/usr/bin/env bash
# Runs the server locally on http://127.0.0.1:${PORT:-8080}.
#
# Installs what is missing, builds the program (in build/, as the tests do), and
# starts a private MariaDB server under the run directory (${RUN_DIR:-run/},
# port ${DB_PORT:-13306}, UTC+8, strict sql_mode). The first run creates the
# database account, a sample web user (its password is written to
# run/sample-user.txt), app.config.json with a random token signing key and
# datasource.config.json; files that exist are left as they are. Every run
# brings the "main" and "logs" databases up to the schema in schema/ (tables
# are only created when missing) with the current month's monthly tables.
# Ctrl-C or Ctrl-\, or SIGTERM sent to this script's pid (SIGINT and SIGQUIT
# too when the shell that started it in the background lets them through),
# stops the server, which writes what it has queued, and then the database
# this script started; so does a hang-up (SIGHUP: a closing terminal or ssh
# session).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
run=${RUN_DIR:-$root/run}
port=${PORT:-8080}
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}
main_db=Quarn
logs_db=QuarnLogs

bash "$root/scripts/install-deps.sh"
# The test build's configuration, so that both share one build directory; a
# configured directory is left as it is (the build re-runs cmake when needed).
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1" >/dev/null
fi
cmake --build "$build" -j "$jobs" --target tollgate tollgate-schema

mkdir -p "$run/mysql" "$run/webroot"
run=$(cd "$run" && pwd)
datadir=$run/mysql/data
sock=$run/mysql/mysqld.sock
# Socket paths are limited to about 108 bytes.
if [ ${#sock} -gt 100 ]; then
  sock=/tmp/tollgate-run-$(echo "$run" | md5sum | cut -c1-12).sock
fi
pidfile=$run/mysql/mariadbd.pid
export TZ=CST-8

# Random text of n letters and digits.
# (cut reads to the end: no early close that pipefail would count.)
rand() { LC_ALL=C tr -dc 'A-Za-z0-9' < <(head -c 512 /dev/urandom) | cut -c1-"$1"; }
# A token signing key: 32 random bytes, as 64 hexadecimal digits.
signing_key() { od -An -N32 -tx1 /dev/urandom | tr -d ' \n'; }

if [ -f "$run/mysql/port" ]; then
  db_port=$(cat "$run/mysql/port")
  if [ -n "${DB_PORT:-}" ] && [ "$DB_PORT" != "$db_port" ]; then
    echo "run.sh: DB_PORT=$DB_PORT is ignored: the database of $run uses port $db_port. To move it, write the" \
      "new port into $run/mysql/port and remove $run/datasource.config.json (written again with that port)." >&2
  fi
else
  # Below the kernel's ephemeral range, where other programs' outgoing
  # connections could hold the port when the database starts.
  db_port=${DB_PORT:-13306}
  echo "$db_port" >"$run/mysql/port"
fi
read -r eph_lo eph_hi </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || eph_lo=""
if [ -n "$eph_lo" ] && [ "$db_port" -ge "$eph_lo" ] && [ "$db_port" -le "$eph_hi" ]; then
  echo "run.sh: the database port $db_port lies in the ephemeral range $eph_lo-$eph_hi, where outgoing" \
    "connections may hold it. To move it, write a lower port into $run/mysql/port and remove" \
    "$run/datasource.config.json (written again with that port)." >&2
fi

if [ ! -d "$datadir/mysql" ]; then
  rm -rf "$datadir"
  mkdir -p "$datadir" "$run/mysql/tmp"
  mariadb-install-db --no-defaults --datadir="$datadir" --tmpdir="$run/mysql/tmp" --user="$(id -un)" \
    --auth-root-authentication-method=normal --skip-test-db >"$run/mysql/install.log" 2>&1
fi

mkdir -p "$run/mysql/tmp"
# Its own session, so that Ctrl-C reaches the program only; the trap stops it.
setsid mariadbd --no-defaults --user="$(id -un)" --datadir="$datadir" --tmpdir="$run/mysql/tmp" \
  --bind-address=127.0.0.1 --port="$db_port" --socket="$sock" --pid-file="$pidfile" \
  --log-error="$run/mysql/mariadbd.log" --skip-name-resolve \
  --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci --default-time-zone=+08:00 \
  --sql-mode=STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION \
  >/dev/null 2>&1 &
db_pid=$!

stop_db() {
  if kill -0 "$db_pid" 2>/dev/null; then
    # After a hang-up the terminal is gone: a failed write stops nothing.
    echo "run.sh: stopping the database" || true
    kill "$db_pid" 2>/dev/null || true
    for _ in $(seq 1 300); do
      kill -0 "$db_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$db_pid" 2>/dev/null || true
  fi
}
trap stop_db EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 131' QUIT
trap 'exit 129' HUP

for _ in $(seq 1 600); do
  mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1 && break
  if ! kill -0 "$db_pid" 2>/dev/null; then
    echo "run.sh: the database did not start (port $db_port taken?), see $run/mysql/mariadbd.log" >&2
    exit 1
  fi
  sleep 0.1
done

db_pw_file=$run/mysql/app-password
umask 077
[ -s "$db_pw_file" ] || rand 24 >"$db_pw_file"
db_pw=$(cat "$db_pw_file")
mariadb --no-defaults --socket="$sock" -uroot <<SQL
CREATE USER IF NOT EXISTS 'tollgate'@'127.0.0.1' IDENTIFIED BY '$db_pw';
ALTER USER 'tollgate'@'127.0.0.1' IDENTIFIED BY '$db_pw';
GRANT ALL PRIVILEGES ON \`$main_db\`.* TO 'tollgate'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`$logs_db\`.* TO 'tollgate'@'127.0.0.1';
FLUSH PRIVILEGES;
SQL
server_conn="tollgate:$db_pw@tcp(127.0.0.1:$db_port)/"

# The connection on standard input: a command line is readable by every local user.
schema_report=$(printf '%s\n' "$server_conn" |
  "$build/tollgate/tollgate-schema" --conn - --main "$main_db" --logs "$logs_db" --monthly current)
printf '%s\n' "$schema_report"

if [ ! -f "$run/sample-user.txt" ]; then
  user_pw=$(rand 12)
  mariadb --no-defaults --socket="$sock" -uroot "$main_db" <<SQL
INSERT IGNORE INTO sys_users (fid, fname, fpassword, fmplist, fproject)
VALUES ('admin', 'admin', MD5('$user_pw'), '*', '*');
SQL
  cat >"$run/sample-user.txt" <<TXT
user id:  admin
password: $user_pw
The login compares "pass" with the stored MD5 digest: send
  {"userid":"admin","pass":"$(printf '%s' "$user_pw" | md5sum | cut -c1-32)"}
to http://127.0.0.1:$port/api/web/sys/login
TXT
  echo "run.sh: sample web user 'admin'; its password is in $run/sample-user.txt"
fi

if [ -f "$run/app.config.json" ]; then
  if [ -n "${PORT:-}" ] && ! grep -q "\"addr\": *\"[^\"]*:$PORT\"" "$run/app.config.json"; then
    echo "run.sh: PORT=$PORT is ignored: $run/app.config.json exists and gives the address. To move it, edit" \
      "\"http.addr\" there (and the URL in $run/sample-user.txt), or remove the file to have it written again." >&2
  fi
  # The short key earlier versions of this script wrote: the program warns
  # at every start that tokens signed with it can be forged.
  if grep -Eq '"token-signing-key": *"[A-Za-z0-9]{1,31}"' "$run/app.config.json"; then
    sed -E -i "s/(\"token-signing-key\": *\")[A-Za-z0-9]{1,31}\"/\1$(signing_key)\"/" "$run/app.config.json"
    echo "run.sh: $run/app.config.json: a new token signing key of 32 random bytes (tokens issued before are refused)"
  fi
else
  cat >"$run/app.config.json" <<JSON
{
  "http": {"addr": "127.0.0.1:$port"},
  "token-signing-key": "$(signing_key)"
}
JSON
fi
# The program's port too: one in the ephemeral range can be taken by an
# outgoing connection just before the program binds it.
app_port=$(grep -Eo '"addr": *"[^"]*:[0-9]+"' "$run/app.config.json" | head -n 1 | sed -E 's/.*:([0-9]+)"$/\1/' || true)
if [ -n "$eph_lo" ] && [ -n "$app_port" ] && [ "$app_port" -ge "$eph_lo" ] && [ "$app_port" -le "$eph_hi" ]; then
  echo "run.sh: the program's port $app_port lies in the ephemeral range $eph_lo-$eph_hi, where outgoing" \
    "connections may hold it (the start then ends with status 3). To move it, edit \"http.addr\" in" \
    "$run/app.config.json (and the URL in $run/sample-user.txt)." >&2
fi
# Connect, read and write time-outs, so that a hung database fails requests
# instead of holding them.
timeouts="timeout=5s&readTimeout=30s&writeTimeout=30s"
if [ ! -f "$run/datasource.config.json" ]; then
  cat >"$run/datasource.config.json" <<JSON
{
  "datasource": [
    {"id": "main", "connstring": "tollgate:$db_pw@tcp(127.0.0.1:$db_port)/$main_db?$timeouts", "drivername": "mysql", "dbtype": "mysql"},
    {"id": "logs", "connstring": "tollgate:$db_pw@tcp(127.0.0.1:$db_port)/$logs_db?$timeouts", "drivername": "mysql", "dbtype": "mysql"}
  ]
}
JSON
fi
umask 022

# The resource definitions of "/api/web/": the project's own file, unless
# one is there already (a missing file would be fetched from the plug-in service).
if [ ! -f "$run/app.res" ]; then
  cp "$root/res/app.res" "$run/app.res"
  echo "run.sh: put res/app.res in place as $run/app.res"
fi

# Said at every run, from what the schema load found: a first run that
# failed after the database server was set up leaves none, or one of them.
made=""
for db in "$main_db" "$logs_db"; do
  grep -qx "database $db: created" <<<"$schema_report" && made="$made $db"
done
if [ -z "$made" ]; then
  echo "run.sh: the databases $main_db and $logs_db exist (made by an earlier run)"
elif [ "$made" = " $main_db $logs_db" ]; then
  echo "run.sh: created the databases $main_db and $logs_db"
else
  echo "run.sh: created the database${made} (the other one existed)"
fi
# The address the server takes, as a URL a browser on this machine can use.
addr=$(grep -o '"addr": *"[^"]*"' "$run/app.config.json" | sed 's/.*"\([^"]*\)"$/\1/' || true)
scheme=http
grep -q '"ssl-certfile": *"[^"]' "$run/app.config.json" && scheme=https
host=${addr%:*}
case "$host" in "" | 0.0.0.0 | "[::]") host=127.0.0.1 ;; esac
url="$scheme://$host:${addr##*:}"
cd "$run"
# In the background, so that a signal to this script is handled at once: it
# is passed on to the server, which writes what it has queued and ends; the
# database follows (EXIT) once the server has ended.
"$build/tollgate/tollgate" &
app_pid=$!
trap 'kill -TERM "$app_pid" 2>/dev/null || true' INT TERM QUIT
# A hang-up reaches the server too (its process group): passed on as itself,
# which the server takes once, never as a second stop signal.
trap 'kill -HUP "$app_pid" 2>/dev/null || true' HUP
# Announced once it answers.
if [ -n "$addr" ]; then
  while kill -0 "$app_pid" 2>/dev/null; do
    if curl -fsk --max-time 2 -o /dev/null "$url/hello" 2>/dev/null; then
      echo "run.sh: serving on $url (Ctrl-C stops the server and the database)"
      break
    fi
    sleep 0.2
  done
fi
status=0
while :; do
  wait "$app_pid" && status=0 || status=$?
  # wait also returns when a trapped signal arrives; go on until it has ended.
  kill -0 "$app_pid" 2>/dev/null || break
done
[ "$status" = 0 ] || echo "run.sh: the server ended with status $status (see its log above)" >&2
exit "$status"
