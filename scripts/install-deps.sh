#!/usr/bin/env bash
# Installs every package the build, the tests and the local run need (Debian 12),
# and the packages named as arguments (e.g. references of the benchmarks).
# Idempotent: does nothing when all packages are present.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev
  libssl-dev libcurl4-openssl-dev
  libmariadb-dev mariadb-server mariadb-client
  libpugixml-dev libre2-dev
  chromium fonts-wqy-zenhei
  rapidjson-dev libsimdjson-dev
  faketime
  valgrind
  curl
)
PACKAGES+=("$@")

# One query for all packages (a query per package takes seconds).
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null |
  awk '/ install ok installed$/ {print $1}' || true)
missing=()
for p in "${PACKAGES[@]}"; do
  grep -qxF "$p" <<<"$installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
APT_OPTS=(-o DPkg::Lock::Timeout=600 -y -q)
$SUDO apt-get "${APT_OPTS[@]}" update
$SUDO apt-get "${APT_OPTS[@]}" install --no-install-recommends "${missing[@]}"
# The server package must not leave a system-wide instance running: tests start their own.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet mariadb 2>/dev/null; then
  $SUDO systemctl stop mariadb || true
fi
