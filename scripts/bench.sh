#!/usr/bin/env bash
# Builds the benchmarks (Release, own build directory) and runs them.
# Extra arguments go to every benchmark program, e.g. --benchmark_filter=Sprintf.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# spdlog is the reference of the logger's benchmark only.
bash "$root/scripts/install-deps.sh" libspdlog-dev wrk
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCH=ON
cmake --build "$build" -j "$(nproc)"
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
bash "$root/bench/http_wrk.sh" "$build"
bash "$root/bench/dbcomm_wrk.sh" "$build"
