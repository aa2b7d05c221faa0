#!/usr/bin/env bash
# Installs what is missing, builds the Debug test configuration and the
# program's Release configuration (both with warnings as errors), then runs
# every test (a private MariaDB server is started and stopped by the test run).
# JOBS sets the build's parallel jobs (default: the cores), TEST_JOBS the
# tests' (default: twice JOBS).
# Extra arguments go to cmake's configure step of the test build, e.g.
# -DSANITIZE=ON. RELEASE_BUILD_DIR names the Release build directory
# (build-release); RELEASE_BUILD_DIR=none skips that build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"

build=${BUILD_DIR:-$root/build}
release=${RELEASE_BUILD_DIR:-$root/build-release}
jobs=${JOBS:-$(nproc)}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DWERROR=ON \
  -DTAVO_SHARED_UNITS=ON "$@"
cmake --build "$build" -j "$jobs"
# The program as users build it: optimisation brings warnings of its own.
if [ "$release" != none ]; then
  cmake -S "$root" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DWERROR=ON \
    -DTAVO_SHARED_UNITS=OFF
  cmake --build "$release" -j "$jobs" --target tollgate tollgate-schema
fi
cd "$build"
# Most tests wait (lock waits, timeouts, servers of their own) rather than
# compute: two per core keep the cores busy. TEST_JOBS overrides it.
ctest --output-on-failure -j "${TEST_JOBS:-$((2 * jobs))}"
