#!/bin/bash
# tsan_run.sh <report prefix> <test program> [args...]
# Runs a test program of the ThreadSanitizer build with its reports written to
# files <prefix>.<pid>: the reports of the programs that the test starts go
# there too, instead of into output that the test may read or drop. Prints
# every report afterwards and fails when there is one.
set -u
prefix=$1
shift
rm -f "$prefix".*
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}log_path=$prefix"
"$@"
rc=$?
shopt -s nullglob
reports=("$prefix".*)
for f in "${reports[@]}"; do
  echo "==== ThreadSanitizer report: $f"
  cat "$f"
done >&2
if ((${#reports[@]} > 0 && rc == 0)); then
  rc=66
fi
exit "$rc"
