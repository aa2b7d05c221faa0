# shellcheck shell=bash
# Sourced by the memory scripts: the view of a running program's memory.
# malloc_summary <pid> <file>: glibc's malloc_info (through gdb, into file),
# summed: arenas, bytes taken from the system and free in them, the largest
# arenas. mappings <pid>: the resident bytes by kind of mapping.
malloc_summary() {
  gdb -p "$1" -batch -ex "call (void*)fopen(\"$2\",\"w\")" -ex 'call (int)malloc_info(0,$1)' \
    -ex 'call (int)fclose($1)' >/dev/null 2>&1 || true
  python3 - "$2" <<'PY'
import sys, xml.etree.ElementTree as ET
m = ET.parse(sys.argv[1]).getroot()
heaps = m.findall("heap")
def free(h):
    return sum(int(t.get("size")) for t in h.findall("total") if t.get("type") in ("fast", "rest"))
sysb = sum(int(h.find("system[@type='current']").get("size")) for h in heaps)
mm = [t for t in m.findall("total") if t.get("type") == "mmap"][0]
big = sorted(((int(h.find("system[@type='current']").get("size")), free(h)) for h in heaps), reverse=True)[:5]
print("arenas %d: %d MB from the system, %d MB of it free; mmapped %d MB in %s blocks; largest arenas (MB, free MB) %s" % (
    len(heaps), sysb >> 20, sum(free(h) for h in heaps) >> 20, int(mm.get("size")) >> 20, mm.get("count"),
    [(b >> 20, f >> 20) for b, f in big]))
PY
}

mappings() {
  python3 - "/proc/$1/smaps" <<'PY'
import re, sys
kinds = {}
cur = None
for line in open(sys.argv[1]):
    m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$", line)
    if m:
        start, size = int(m.group(1), 16), int(m.group(2), 16) - int(m.group(1), 16)
        name = m.group(3).strip()
        if name.startswith("/"):
            cur = "files"
        elif name:
            cur = name
        elif size in (8 << 20, (8 << 20) + 4096):
            cur = "thread stacks (8 MiB maps)"
        elif start % (64 << 20) == 0:
            cur = "threads' arenas (maps at 64 MiB bounds)"
        else:
            cur = "other anonymous"
        continue
    if line.startswith("Rss:") and cur:
        kinds[cur] = kinds.get(cur, 0) + int(line.split()[1])
for k, v in sorted(kinds.items(), key=lambda kv: -kv[1]):
    if v >= 1024:
        print("  %-58s %6d MB" % (k, v >> 10))
PY
}
