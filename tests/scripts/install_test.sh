#!/usr/bin/env bash
# The install target as an operator uses it: `cmake --install` of the built
# tree into a fresh prefix gives the program, the schema loader, a settings
# file with a random signing key (kept by a second install), the service unit
# (checked with systemd-analyze verify where it exists), the log retention
# rule (run by systemd-tmpfiles where it exists: old files of log/ go, the
# program's current ones stay); the installed
# program, started in the prefix against the suite's MariaDB with tables
# made by the installed tollgate-schema (which says what it created; its
# connection from the installed datasource file or standard input, never
# from its command line), logs a
# user in, and on SIGTERM ends with status 0, its daily log file holding the stop.
# Arguments: the build directory (tollgate and tollgate-schema built).
# Environment: TAVO_DB_FACTS, the suite's MariaDB server.
set -euo pipefail
build=$1
tmp=$(mktemp -d)
prefix=$tmp/opt/tollgate
pid=""
# shellcheck disable=SC1090
. "$TAVO_DB_FACTS"
db=inst_$$_$RANDOM
sql() { mariadb --no-defaults --socket="$DB_SOCKET" -u"$DB_USER" -p"$DB_PASSWORD" -N "$@"; }
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  sql -e "DROP DATABASE IF EXISTS \`$db\`; DROP DATABASE IF EXISTS \`${db}_logs\`" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$tmp/out" ] && tail -30 "$tmp/out" >&2
  # The installed log.xml writes to daily files, not to the console.
  for f in "${prefix:-/nonexistent}"/log/*.log; do [ -f "$f" ] && tail -30 "$f" >&2; done
  exit 1
}
# shellcheck source=deadline.sh
source "$(dirname "${BASH_SOURCE[0]}")/deadline.sh"

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || fail "install: $(tail -5 "$tmp/install.log")"
for f in bin/tollgate bin/tollgate-schema config/app.config.json config/datasource.config.json log.xml app.res \
  share/tollgate/tollgate.service share/tollgate/tollgate.tmpfiles.conf share/tollgate/README.md; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
[ -d "$prefix/webroot" ] && [ -d "$prefix/log" ] || fail "no webroot/ or log/"
[ "$(stat -c %a "$prefix/config/app.config.json")" = 640 ] || fail "app.config.json is readable by others"
grep -qE '"token-signing-key": "[0-9a-f]{48}"' "$prefix/config/app.config.json" || fail "no random signing key"
grep -q "^ExecStart=$prefix/bin/tollgate$" "$prefix/share/tollgate/tollgate.service" || fail "unit without the prefix"
grep -q "^e $prefix/log - - - m:30d$" "$prefix/share/tollgate/tollgate.tmpfiles.conf" ||
  fail "no retention rule for $prefix/log: $(grep -v '^#' "$prefix/share/tollgate/tollgate.tmpfiles.conf")"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$prefix/share/tollgate/tollgate.service" || fail "the unit file does not verify"
fi

# The operator's settings survive a second install.
source "$(dirname "$0")/ports.sh"
port=$(free_port) || fail "no free port"
sed -i "s/127.0.0.1:8080\"}/127.0.0.1:$port\"}/" "$prefix/config/app.config.json"
key=$(grep -o '"token-signing-key": "[^"]*"' "$prefix/config/app.config.json")
cmake --install "$build" --prefix "$prefix" >"$tmp/install2.log"
grep -q "127.0.0.1:$port\"" "$prefix/config/app.config.json" || fail "a second install replaced app.config.json"
grep -qF "$key" "$prefix/config/app.config.json" || fail "a second install changed the signing key"

# The databases as the operator's section of the README makes them: the
# password in the installed datasource file, the tables made with the
# connection of its data source "main".
server="$DB_USER:$DB_PASSWORD@tcp($DB_HOST:$DB_PORT)/"
opts="timeout=5s&readTimeout=30s&writeTimeout=30s"
cat >"$prefix/config/datasource.config.json" <<JSON
{"datasource": [
  {"id": "main", "connstring": "$server$db?$opts", "drivername": "mysql", "dbtype": "mysql"},
  {"id": "logs", "connstring": "$server${db}_logs?$opts", "drivername": "mysql", "dbtype": "mysql"}
]}
JSON
(cd "$prefix" && bin/tollgate-schema --datasource main --main "$db" --logs "${db}_logs" --monthly current) \
  >"$tmp/schema.log" 2>&1 || fail "tollgate-schema: $(tail -5 "$tmp/schema.log")"
grep -qx "connection of data source main in $prefix/config/datasource.config.json" "$tmp/schema.log" ||
  fail "tollgate-schema did not name the file it read: $(head -1 "$tmp/schema.log")"
grep -q "^database $db: created$" "$tmp/schema.log" || fail "tollgate-schema did not say it created $db"
grep -qE "^$db: tables created \([1-9][0-9]*\): .*sys_users" "$tmp/schema.log" ||
  fail "tollgate-schema did not name the tables it created: $(head -c 300 "$tmp/schema.log")"
grep -q "^${db}_logs: tables already there (0)$" "$tmp/schema.log" || fail "tollgate-schema found tables in a new database"
status=0
(cd "$prefix" && bin/tollgate-schema --datasource nosuch) >"$tmp/schema-id.log" 2>&1 || status=$?
[ "$status" = 1 ] && grep -q "no data source \"nosuch\" in $prefix/config/datasource.config.json" "$tmp/schema-id.log" ||
  fail "an unknown data source: status $status, $(cat "$tmp/schema-id.log")"
# The connection on standard input: while the loader waits for its line,
# its command line holds no password.
mkfifo "$tmp/conn"
"$prefix/bin/tollgate-schema" --conn - --main "$db" --logs "${db}_logs" <"$tmp/conn" >"$tmp/schema2.log" 2>&1 &
spid=$!
exec 4>"$tmp/conn"
loader_waits() { tr '\0' ' ' <"/proc/$spid/cmdline" | grep -q "tollgate-schema --conn -"; }
until_deadline 600 loader_waits || fail "tollgate-schema did not start: $(tr '\0' ' ' <"/proc/$spid/cmdline")"
! grep -qF "$DB_PASSWORD" "/proc/$spid/cmdline" || fail "the password is on the command line"
printf '%s\n' "$server" >&4
exec 4>&-
status=0
wait "$spid" || status=$?
[ "$status" = 0 ] && grep -q "^$db: tables created (0)$" "$tmp/schema2.log" ||
  fail "tollgate-schema --conn -: status $status, $(head -c 300 "$tmp/schema2.log")"
sql "$db" -e "INSERT INTO sys_users (fid, fname, fpassword, fmplist, fproject) VALUES ('admin', 'admin', MD5('pw'), '*', '*')"

(cd "$prefix" && TZ=CST-8 exec ./bin/tollgate) >"$tmp/out" 2>&1 &
pid=$!
hello() { curl -fs --max-time 2 "http://127.0.0.1:$port/hello" >/dev/null 2>&1; }
until_deadline 600 hello || fail "the installed program did not serve"
md5=$(printf pw | md5sum | cut -c1-32)
reply=$(curl -fs "http://127.0.0.1:$port/api/web/sys/login" -d "{\"userid\":\"admin\",\"pass\":\"$md5\"}")
[[ "$reply" == *'"code":0'* ]] || fail "login: $reply"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || fail "status $status after SIGTERM"
grep -q "stop: queues drained" "$prefix"/log/tollgate-*.log || fail "the daily log file lacks the stop: $(ls "$prefix/log")"
! ls "$prefix"/log/*fatal-dump* >/dev/null 2>&1 || fail "an empty fatal dump file stayed"

# The retention rule as systemd-tmpfiles-clean runs it: files not written
# for longer than the age go, whatever their name; the program's stay.
if command -v systemd-tmpfiles >/dev/null; then
  current=$(ls "$prefix"/log/)
  for f in tollgate-20240101.log tollgate-20240101.log.1 tollgate-20240101-SQL.log tollgate-123-20240101-fatal-dump.log; do
    echo old >"$prefix/log/$f"
    touch -d '31 days ago' "$prefix/log/$f"
  done
  echo recent >"$prefix/log/tollgate-29-days.log"
  touch -d '29 days ago' "$prefix/log/tollgate-29-days.log"
  systemd-tmpfiles --clean "$prefix/share/tollgate/tollgate.tmpfiles.conf" || fail "systemd-tmpfiles --clean failed"
  left=$(ls "$prefix"/log/)
  [ "$left" = "$(printf '%s\n' $current tollgate-29-days.log | sort)" ] || fail "after the clean-up log/ holds: $left"
fi
echo "install: the installed tree serves and stops cleanly"
