#!/usr/bin/env bash
# A/B of the HTTP server against a reference build: "/hello" and a web-root
# file of 1 MiB under wrk (2 threads, 64 connections, keep-alive), the two
# servers loaded in turn, several rounds (the machine may be shared). Both
# are http_tavo_server with a web root (third argument); the reference one
# built from another tree. Beside req/s (which a loaded machine moves a lot),
# the server's CPU time per request (user + system, from /proc), which moves
# less, and its threads' voluntary context switches per request ("cs/r").
# CONNS sets the connections (64), PATHS the paths ("/hello /files/1m.bin").
# Usage: [CONNS=n] [PATHS=...] http_file_ab.sh <server> <reference server> [seconds] [rounds]
set -euo pipefail
new=$1
ref=$2
secs=${3:-5}
rounds=${4:-5}
conns=${CONNS:-64}
www=$(mktemp -d)
head -c $((1 << 20)) /dev/urandom >"$www/1m.bin"
new_out=$(mktemp); ref_out=$(mktemp)
"$new" 2 32 "$www" >"$new_out" & new_pid=$!
"$ref" 2 32 "$www" >"$ref_out" & ref_pid=$!
trap 'kill $new_pid $ref_pid 2>/dev/null || true; rm -rf "$www" "$new_out" "$ref_out"' EXIT
for _ in $(seq 100); do [ -s "$new_out" ] && [ -s "$ref_out" ] && break; sleep 0.05; done
new_port=$(head -1 "$new_out"); ref_port=$(head -1 "$ref_out")
cmp <(curl -s "http://127.0.0.1:$new_port/files/1m.bin") "$www/1m.bin"
cmp <(curl -s "http://127.0.0.1:$ref_port/files/1m.bin") "$www/1m.bin"

cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
tick=$(getconf CLK_TCK)
# Voluntary context switches of all the server's threads.
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ {v += $2} END {print v}'; }
# port path pid -> "req/s cpu-us-per-request switches-per-request"
rps() {
  local c0 c1 s0 s1 out
  c0=$(cpu "$3"); s0=$(switches "$3")
  out=$(wrk -t2 -c"$conns" -d"${secs}s" "http://127.0.0.1:$1$2")
  c1=$(cpu "$3"); s1=$(switches "$3")
  echo "$out" | awk -v c="$((c1 - c0))" -v t="$tick" -v s="$((s1 - s0))" '
    /requests in/ {n=$1}
    /Requests\/sec:/ {r=$2}
    END {printf "%s %.1f %.3f", r, c / t * 1e6 / n, s / n}'
}
rss() { awk '/^VmRSS:/ {print int($2 / 1024)}' "/proc/$1/status"; }

printf "%-14s %5s | %10s %8s %6s | %10s %8s %6s | %5s %5s | %s\n" path round "ref req/s" "cpu us" "cs/r" \
  "new req/s" "cpu us" "cs/r" ratio cpu "load (1 min)"
for path in ${PATHS:-/hello /files/1m.bin}; do
  wrk -t2 -c"$conns" -d1s "http://127.0.0.1:$ref_port$path" >/dev/null
  wrk -t2 -c"$conns" -d1s "http://127.0.0.1:$new_port$path" >/dev/null
  ratios=(); cpus=()
  for r in $(seq "$rounds"); do
    # Alternate which goes first.
    if (( r % 2 )); then a=$(rps "$ref_port" "$path" "$ref_pid"); b=$(rps "$new_port" "$path" "$new_pid")
    else b=$(rps "$new_port" "$path" "$new_pid"); a=$(rps "$ref_port" "$path" "$ref_pid"); fi
    ratio=$(awk -v a="$(echo "$a" | cut -d' ' -f1)" -v b="$(echo "$b" | cut -d' ' -f1)" 'BEGIN{printf "%.3f", b/a}')
    cratio=$(awk -v a="$(echo "$a" | cut -d' ' -f2)" -v b="$(echo "$b" | cut -d' ' -f2)" 'BEGIN{printf "%.3f", b/a}')
    ratios+=("$ratio"); cpus+=("$cratio")
    printf "%-14s %5s | %10s %8s %6s | %10s %8s %6s | %5s %5s | %s\n" "$path" "$r" ${a} ${b} "$ratio" "$cratio" \
      "$(cut -d' ' -f1 /proc/loadavg)"
  done
  median() { sort -n | awk '{v[NR]=$1} END {print (NR%2)? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
  printf "%-14s median ratio: req/s %s, cpu per request %s\n" "$path" \
    "$(printf "%s\n" "${ratios[@]}" | median)" "$(printf "%s\n" "${cpus[@]}" | median)"
done
echo "resident after the runs: ref $(rss "$ref_pid") MB, new $(rss "$new_pid") MB"
