#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz and runs each for a while. The
# value library is compiled by clang with the fuzzer, address and
# undefined-behaviour instrumentation; the utilities it uses come from a
# plain g++ build (clang 14 cannot compile all of them). Both are built with
# TAVO_FUZZING defined, so the failure guard leaves SIGABRT and SIGILL to
# libFuzzer, which then saves the crashing input. Installs clang when missing.
#   bash scripts/fuzz.sh [seconds per target, default 60] [target names...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
shift || true
out=${FUZZ_DIR:-$root/build-fuzz}
mkdir -p "$out"
# clang and its sanitizer and fuzzer runtimes (Debian 12: clang 14).
bash "$root/scripts/install-deps.sh" clang libclang-rt-14-dev

cmake -S "$root" -B "$out/gcc" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_CXX_FLAGS=-DTAVO_FUZZING >/dev/null
# The utility units, highest first as the linker takes them.
units=(log scheduling concurrency values time errors text)
cmake --build "$out/gcc" --target "${units[@]/#/utils_}" -j "${JOBS:-$(nproc)}" >/dev/null

incs=("${units[@]/#/-I$root/tavo/utils/}" -I"$root/JexCommonLib" -I"$root/jexsvalue")
libs=()
for u in "${units[@]}"; do libs+=("$out/gcc/tavo/utils/$u/libutils_$u.a"); done
flags=(-std=c++20 -O1 -g -DTAVO_FUZZING -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
objs=()
for src in "$root"/JexCommonLib/*.cpp "$root"/jexsvalue/*.cpp; do
  obj="$out/$(basename "$(dirname "$src")")_$(basename "${src%.cpp}").o"
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$root/jexsvalue" "$root/JexCommonLib" -name '*.h' -newer "$obj")" ]; then
    while [ "$(jobs -rp | wc -l)" -ge "${JOBS:-$(nproc)}" ]; do wait -n; done
    clang++ "${flags[@]}" "${incs[@]}" -c "$src" -o "$obj" &
  fi
  objs+=("$obj")
done
wait

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=($(cd "$root/tests/fuzz" && ls fuzz_*.cpp | sed 's/\.cpp$//'))
for t in "${targets[@]}"; do
  clang++ "${flags[@]}" -fsanitize=fuzzer "${incs[@]}" "$root/tests/fuzz/$t.cpp" "${objs[@]}" \
    "${libs[@]}" "$(g++ -print-file-name=libbacktrace.a)" -lcrypto -ldl -lpthread \
    -o "$out/$t"
  mkdir -p "$out/corpus-$t"
  echo "fuzz: $t for ${secs}s"
  "$out/$t" -max_total_time="$secs" -max_len=4096 -artifact_prefix="$out/$t-" "$out/corpus-$t"
done
