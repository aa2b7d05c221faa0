#!/usr/bin/env bash
# A change of the database password as the README's operator section does it,
# with a station posting log lines all along, on a MariaDB server of its own
# with the default name resolution (127.0.0.1 taken for localhost): the
# account made for both hosts; the installed program serving; the password
# changed under it (error 1045), set back as the troubleshooting row says;
# then the move to a second account (made, the datasource file pointed at
# it, a restart, the old account dropped); and the README's account backup
# restored. Every line the program answered lands exactly once (those
# answered while the password was wrong excepted: a refused connection loses
# them, as the README says), no line twice; the old password is refused on
# TCP and on the socket, the new one taken on both.
# Arguments: the source tree, the build directory (tollgate and
# tollgate-schema built).
set -euo pipefail
root=$1
build=$2
tmp=$(mktemp -d)
prefix=$tmp/opt/tollgate
dbdir=$tmp/db
pid=""
poster=""
cleanup() {
  [ -n "$poster" ] && kill "$poster" 2>/dev/null || true
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  bash "$root/tests/support/mariadb.sh" stop "$dbdir" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$tmp/out" ] && grep -v "连接服务器" "$tmp/out" | tail -30 >&2
  exit 1
}
# shellcheck source=deadline.sh
source "$(dirname "${BASH_SOURCE[0]}")/deadline.sh"

# Name resolution on, as a Debian server has it by default.
TAVO_MARIADBD_EXTRA="--skip-name-resolve=0" bash "$root/tests/support/mariadb.sh" start "$dbdir" >"$tmp/db.log" 2>&1 ||
  fail "mariadb: $(tail -5 "$tmp/db.log")"
db_port=$(sed -n 's/^DB_PORT=//p' "$dbdir/facts.env")
db_sock=$(sed -n 's/^DB_SOCKET=//p' "$dbdir/facts.env")
# The README's "mariadb" is the server's root on its socket.
mariadb() { command mariadb --no-defaults --socket="$db_sock" -uroot "$@"; }
[ "$(mariadb -N -e 'SELECT @@skip_name_resolve')" = 0 ] || fail "the server resolves no names"
# A login of user with password over TCP (or the socket): the account it took.
login() {
  local how=(-h127.0.0.1 -P"$db_port")
  [ "${3:-}" = socket ] && how=(--socket="$db_sock")
  command mariadb --no-defaults "${how[@]}" -u"$1" -p"$2" -N -e "SELECT CURRENT_USER()" 2>&1
}

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || fail "install: $(tail -5 "$tmp/install.log")"
source "$(dirname "$0")/ports.sh"
port=$(free_port) || fail "no free port"
sed -i "s/127.0.0.1:8080\"}/127.0.0.1:$port\"}/" "$prefix/config/app.config.json"

# The account, both hosts, and the tables (README, "The database").
old_pw='old:pw@/ 1'
new_pw='new:pw@/ 2'
mariadb <<SQL
CREATE USER 'tollgate'@'127.0.0.1' IDENTIFIED BY '$old_pw';
CREATE USER 'tollgate'@'localhost' IDENTIFIED BY '$old_pw';
GRANT ALL PRIVILEGES ON \`Quarn\`.* TO 'tollgate'@'127.0.0.1', 'tollgate'@'localhost';
GRANT ALL PRIVILEGES ON \`QuarnLogs\`.* TO 'tollgate'@'127.0.0.1', 'tollgate'@'localhost';
SQL
# The editor's part: the password in place of CHANGE-ME (and this server's port).
sed -i "s|CHANGE-ME|$old_pw|; s|127.0.0.1:3306|127.0.0.1:$db_port|" "$prefix/config/datasource.config.json"
(cd "$prefix" && bin/tollgate-schema --datasource main --main Quarn --logs QuarnLogs --monthly current) \
  >"$tmp/schema.log" 2>&1 || fail "tollgate-schema: $(tail -5 "$tmp/schema.log")"

# systemctl start and restart: start returns once the server answers.
hello() { curl -fs --max-time 2 -o /dev/null "http://127.0.0.1:$port/hello"; }
start() {
  (cd "$prefix" && TZ=CST-8 exec ./bin/tollgate) >>"$tmp/out" 2>&1 &
  pid=$!
  until_deadline 600 hello || fail "the program did not serve"
}
stop() {
  kill -TERM "$pid"
  local status=0
  wait "$pid" || status=$?
  pid=""
  [ "$status" = 0 ] || fail "status $status after SIGTERM"
}
start

# A station posting numbered log lines one after another; each line the
# program answered is written to sent.
post() {
  curl -fs --max-time 20 -o /dev/null "http://127.0.0.1:$port/sys/log/add?id=st-rot" \
    -H 'Content-Type: application/json' -d "{\"list\":[{\"t\":1765000000,\"lvl\":\"I\",\"src\":\"rot\",\"msg\":\"r$1\"}]}"
}
(
  n=0
  while [ ! -e "$tmp/stop-posting" ]; do
    n=$((n + 1))
    post "$n" && echo "r$n" >>"$tmp/sent"
    sleep 0.02
  done
) &
poster=$!
# The lines that reached the database, one per row.
rows() {
  local q
  q=$(mariadb -N -e "SET SESSION group_concat_max_len = 1048576; SELECT GROUP_CONCAT(CONCAT('SELECT fglogdata FROM QuarnLogs.', table_name,
    ' WHERE fsrc = ''rot''') SEPARATOR ' UNION ALL ') FROM information_schema.tables
    WHERE table_schema = 'QuarnLogs' AND table_name LIKE 'gnss\_receiver\_%\_log'")
  mariadb -N -e "$q"
}
sent() { [ -f "$tmp/sent" ] && wc -l <"$tmp/sent" || echo 0; }
# Waits until the line answered last (after the call) is in the database.
landed() { local last; last=$(tail -1 "$tmp/sent"); rows | grep -qx "$last"; }
wait_written() {
  local from
  from=$(sent)
  more() { [ "$(sent)" -gt "$from" ]; }
  until_deadline 600 more || fail "no line answered"
  until_deadline 600 landed || fail "the lines do not reach the database"
}
wait_written

# The password changed under the running program. Its connections are ended
# as a network cut or wait_timeout would, so the next pass needs a new one.
wrong_from=$(sent)
mariadb -e "ALTER USER 'tollgate'@'127.0.0.1' IDENTIFIED BY 'changed'; ALTER USER 'tollgate'@'localhost' IDENTIFIED BY 'changed'"
for id in $(mariadb -N -e "SELECT id FROM information_schema.processlist WHERE user = 'tollgate'"); do
  mariadb -e "KILL $id" 2>/dev/null || true
done
refused() { grep -q "Error 1045 (28000): Access denied for user 'tollgate'@'localhost'" "$tmp/out"; }
until_deadline 600 refused || fail "no error 1045 while the password was wrong"
# The row of error 1045: the password of the file set back, for both hosts.
mariadb -e "ALTER USER 'tollgate'@'127.0.0.1' IDENTIFIED BY '$old_pw'; ALTER USER 'tollgate'@'localhost' IDENTIFIED BY '$old_pw'"
# The one post that may be in flight is counted with the wrong password.
wrong_to=$(($(sent) + 1))
wait_written

# The change through a second account (README, "The service").
mariadb <<SQL
CREATE USER 'tollgate2'@'127.0.0.1' IDENTIFIED BY '$new_pw';
CREATE USER 'tollgate2'@'localhost' IDENTIFIED BY '$new_pw';
GRANT ALL PRIVILEGES ON \`Quarn\`.* TO 'tollgate2'@'127.0.0.1', 'tollgate2'@'localhost';
GRANT ALL PRIVILEGES ON \`QuarnLogs\`.* TO 'tollgate2'@'127.0.0.1', 'tollgate2'@'localhost';
SQL
sed -i "s|\"tollgate:$old_pw@|\"tollgate2:$new_pw@|" "$prefix/config/datasource.config.json"
[ "$(grep -c "\"tollgate2:$new_pw@" "$prefix/config/datasource.config.json")" = 2 ] || fail "the file was not edited"
stop_at=$(($(wc -l <"$tmp/out") + 1))
stop
tail -n +"$stop_at" "$tmp/out" | grep -q "stop: queues drained" || fail "the stop did not drain"
start_at=$(($(wc -l <"$tmp/out") + 1))
start
mariadb -e "DROP USER 'tollgate'@'127.0.0.1', 'tollgate'@'localhost'"
wait_written
! tail -n +"$start_at" "$tmp/out" | grep -q "Error 1045" || fail "error 1045 after the change"

touch "$tmp/stop-posting"
wait "$poster"
poster=""
stop

# Counted: each answered line once (but those of the wrong password), none twice.
rows | sort >"$tmp/rows"
dups=$(uniq -d "$tmp/rows" | head -5)
[ -z "$dups" ] || fail "lines written twice: $dups"
awk -v a="$wrong_from" -v b="$wrong_to" 'NR <= a || NR > b' "$tmp/sent" | sort >"$tmp/expected"
lost=$(comm -23 "$tmp/expected" "$tmp/rows" | head -5)
[ -z "$lost" ] || fail "answered lines not written: $lost (of $(sent) answered, $(wc -l <"$tmp/rows") rows)"
[ "$(wc -l <"$tmp/expected")" -gt 20 ] || fail "too few lines to count: $(wc -l <"$tmp/expected")"

# The old password is refused on both ways in, the new one taken.
for how in tcp socket; do
  out=$(login tollgate "$old_pw" "$how" || true)
  [[ "$out" == *"ERROR 1045"* ]] || fail "the old password over $how: $out"
  out=$(login tollgate2 "$new_pw" "$how" || true)
  [[ "$out" == tollgate2@* ]] || fail "the new password over $how: $out"
done

# The account saved as the README's backup says, dropped, and restored.
(
  umask 077
  mariadb -N -e "SELECT user, host FROM mysql.user WHERE user IN ('tollgate', 'tollgate2')" |
    while read -r u h; do mariadb -N -e "SHOW CREATE USER '$u'@'$h'; SHOW GRANTS FOR '$u'@'$h'"; done |
    sed 's/$/;/' >"$tmp/tollgate-account.sql"
)
[ "$(stat -c %a "$tmp/tollgate-account.sql")" = 600 ] || fail "the account file is readable by others"
for h in 127.0.0.1 localhost; do
  grep -q "^CREATE USER \`tollgate2\`@\`$h\`" "$tmp/tollgate-account.sql" || fail "the backup lacks tollgate2@$h"
done
mariadb -e "DROP USER 'tollgate2'@'127.0.0.1', 'tollgate2'@'localhost'"
mariadb <"$tmp/tollgate-account.sql" || fail "the account file does not restore"
for how in tcp socket; do
  out=$(login tollgate2 "$new_pw" "$how" || true)
  [[ "$out" == tollgate2@* ]] || fail "the restored account over $how: $out"
done
echo "rotation: $(wc -l <"$tmp/rows") lines written, $(wc -l <"$tmp/expected") of them counted, none lost or twice"
