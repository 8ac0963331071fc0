# shellcheck shell=bash
# What the benchmark wrappers share (sourced from the source tree's top):
#   bench_install PKG...   installs the Debian packages not installed yet, with their system
#                          services kept from starting
#   bench_build            configures and builds the Release tree (OV_BENCH_DIR, default
#                          build/release) and sets BENCH_BUILD to its absolute path

bench_install() {
  local sudo_cmd=() missing=() p policy placed=0
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  # The packages would start their system services on port 80: a policy forbids it while they
  # are installed, so only the servers the benchmark starts run.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$policy"
    placed=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  [ $placed = 1 ] && "${sudo_cmd[@]}" rm -f "$policy"
  return 0
}

bench_build() {
  local build=${OV_BENCH_DIR:-build/release}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "$(nproc)"
  # shellcheck disable=SC2034  # read by the wrapper that sources this file
  BENCH_BUILD=$(cd "$build" && pwd)
}
