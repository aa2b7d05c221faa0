#!/usr/bin/env bash
# Loopback load test of the HTTP server against a bare Beast server: wrk,
# keep-alive, 16/64/256 connections, bounded runs. Usage: http_wrk.sh <bench build dir> [seconds]
set -euo pipefail
build=$1
secs=${2:-5}
bare_out=$(mktemp); tavo_out=$(mktemp)
"$build/bench/http_bare_server" 2 >"$bare_out" & bare_pid=$!
"$build/bench/http_tavo_server" 2 >"$tavo_out" & tavo_pid=$!
trap 'kill $bare_pid $tavo_pid 2>/dev/null || true; rm -f "$bare_out" "$tavo_out"' EXIT
for _ in $(seq 100); do [ -s "$bare_out" ] && [ -s "$tavo_out" ] && break; sleep 0.05; done
bare_port=$(head -1 "$bare_out"); tavo_port=$(head -1 "$tavo_out")

run() {  # port path conns -> "req/s p50 p99"
  wrk -t2 -c"$3" -d"${secs}s" --latency "http://127.0.0.1:$1$2" | awk '
    /Requests\/sec:/ {rps=$2}
    /^ +50%/ {p50=$2}
    /^ +99%/ {p99=$2}
    END {print rps, p50, p99}'
}

printf "%-8s %5s | %-28s | %-28s | %s\n" route conns "bare: req/s p50 p99" "server: req/s p50 p99" "req/s ratio"
for path in /hello /json20; do
  for c in 16 64 256; do
    wrk -t2 -c"$c" -d1s "http://127.0.0.1:$bare_port$path" >/dev/null
    wrk -t2 -c"$c" -d1s "http://127.0.0.1:$tavo_port$path" >/dev/null
    b=$(run "$bare_port" "$path" "$c"); t=$(run "$tavo_port" "$path" "$c")
    ratio=$(awk -v b="${b%% *}" -v t="${t%% *}" 'BEGIN{printf "%.2f", t/b}')
    printf "%-8s %5s | %-28s | %-28s | %s\n" "$path" "$c" "$b" "$t" "$ratio"
  done
done
