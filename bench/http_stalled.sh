#!/usr/bin/env bash
# Stalled clients against the HTTP server: N connections that never take
# their reply of a 4 MiB web-root file or never end their request (half
# each), opened at once; then the server's resident size and descriptors,
# the time "/hello" takes on a fresh connection, and how many of the stalled
# connections the server has closed. With a second server (a reference
# build), the same against it afterwards.
# Usage: http_stalled.sh <server> [reference server] [clients]
set -euo pipefail
servers=("$1")
[ -n "${2:-}" ] && servers+=("$2")
clients=${3:-2000}
ulimit -n $((clients * 2 + 256))
www=$(mktemp -d)
head -c $((4 << 20)) /dev/urandom >"$www/4m.bin"
trap 'rm -rf "$www"' EXIT

run() {
  local srv=$1 out pid port
  out=$(mktemp)
  "$srv" 2 32 "$www" >"$out" & pid=$!
  for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.05; done
  port=$(head -1 "$out")
  local rss0 fds0
  rss0=$(awk '/^VmRSS:/ {print int($2 / 1024)}' "/proc/$pid/status")
  fds0=$(ls "/proc/$pid/fd" | wc -l)
  python3 - "$port" "$clients" "$pid" "$rss0" "$fds0" <<'PY'
import os, socket, subprocess, sys, time
port, n, pid, rss0, fds0 = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
socks = []
t0 = time.monotonic()
for i in range(n):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    if i % 2:
        s.sendall(b"GET /files/4m.bin HTTP/1.1\r\nHost: x\r\n\r\n")
    else:
        s.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n")
    socks.append(s)
opened = time.monotonic() - t0
def hello():
    t = time.monotonic()
    out = subprocess.run(["curl", "-s", "-m", "60", "-o", "/dev/null", "-w", "%{http_code}",
                          f"http://127.0.0.1:{port}/hello"], capture_output=True, text=True).stdout
    return out, time.monotonic() - t
first = hello()
later = [hello() for _ in range(5)]
time.sleep(1)
rss = int([l for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS:")][0].split()[1]) // 1024
fds = len(os.listdir(f"/proc/{pid}/fd"))
closed = 0
for s in socks:
    s.setblocking(False)
    try:
        while True:
            b = s.recv(65536)
            if not b:
                closed += 1
                break
    except BlockingIOError:
        pass
    except OSError:
        closed += 1
print(f"{n} clients opened in {opened:.1f} s; /hello first {first[0]} in {first[1]:.2f} s, "
      f"then {max(t for _, t in later):.3f} s at most ({','.join(c for c, _ in later)}); "
      f"resident {rss0} -> {rss} MB, descriptors {fds0} -> {fds}; closed by the server: {closed}")
PY
  kill "$pid"; wait "$pid" 2>/dev/null || true
  rm -f "$out"
}
for s in "${servers[@]}"; do
  echo "== $s (load $(cut -d' ' -f1 /proc/loadavg))"
  run "$s"
done
