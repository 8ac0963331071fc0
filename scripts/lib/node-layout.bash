#!/usr/bin/env bash
# One node's run directory, as scripts/run and the HTTP benchmark lay it out, boot it and stop it.
# Sourced by bash scripts; other programs run it as a command: node-layout.bash FUNCTION ARGS
# (without the ovnode_ prefix), e.g. `bash scripts/lib/node-layout.bash pids /tmp/run`.
#
# The run directory D is the node's OrvaneDir:
#   D/bin      the programs (links into the build tree): the node's own, the tools, and each
#              script-server program that is built (`cmake --install` makes the same layout
#              with copies, see docs/guide.md "Install")
#   D/config   orvane.m and the compiled ovconfig
#   D/path     the manager's socket and PID file (PathDir)
#   D/docs     the document root
#   D/log      system, error and access logs, the tools' output
#   D/appbin   AppDir
# Every process of the node carries ORVANEDIR=D in its environment: that is how it is found and
# ended, never by name.

# Programs every node needs, and where the build tree has them.
OVNODE_PROGRAMS=(mox:mox/mox pyl:pyl/pyl kiv:kiv/kiv stenk:admin/boot/stenk halst:admin/down/halst
                 gramc:admin/cfl/gramc)
# The administration and utility tools, and where the build tree has them; linked when built.
OVNODE_TOOL_PROGRAMS=(dalv:admin/admin/dalv korad:admin/admin/korad ungramc:admin/ungramc/ungramc
                      tralp:admin/tralp/tralp fassd:admin/fassd/fassd gaund:admin/gaund/gaund
                      brelk:admin/brelk/brelk fenrod:admin/rac/fenrod peltra:admin/peltra/peltra)
# Script-server programs the boot tool starts for SERVER sections; linked only once built.
OVNODE_SERVER_PROGRAMS=(htmls cravel vold tefa zsvs qsps reverseproxy filters pythons)

# ovnode_layout D BUILD: makes D's directories and links the programs of the build tree BUILD.
ovnode_layout() {
  local d=$1 build=$2 p name rel found
  mkdir -p "$d"/{bin,config,path,docs,log,appbin} || return 1
  for p in "${OVNODE_PROGRAMS[@]}"; do
    name=${p%%:*}
    rel=${p#*:}
    [ -x "$build/$rel" ] || { echo "node-layout: $build/$rel is not built" >&2; return 1; }
    ln -sfn "$build/$rel" "$d/bin/$name"
  done
  for p in "${OVNODE_TOOL_PROGRAMS[@]}"; do
    [ -x "$build/${p#*:}" ] && ln -sfn "$build/${p#*:}" "$d/bin/${p%%:*}"
  done
  for name in "${OVNODE_SERVER_PROGRAMS[@]}"; do
    found=$(find "$build" -maxdepth 2 -type f -name "$name" -perm -u+x 2>/dev/null | head -1)
    [ -n "$found" ] && ln -sfn "$found" "$d/bin/$name"
  done
  return 0
}

# True when a segment exists under key K.
ovnode_key_taken() {
  ipcs -m | awk -v k="$(printf '0x%08x' "$1")" 'tolower($1)==k {f=1} END {exit !f}'
}

# ovnode_free_key: the first key of five free keys (the node's four segments and its secret),
# within the range the compiler accepts; the scan starts at a random place so that two runs
# started together seldom meet.
ovnode_free_key() {
  local k i taken
  for _ in $(seq 1 100); do
    k=$(( 32768 + ((RANDOM << 3) ^ RANDOM) % 229000 ))
    taken=0
    for i in 0 1 2 3 4; do
      ovnode_key_taken $((k + i)) && { taken=1; break; }
    done
    [ -e "/tmp/.orvane/orvane$k.lock" ] && taken=1
    [ $taken -eq 0 ] && { echo "$k"; return 0; }
  done
  return 1
}

# ovnode_free_port [FIRST]: FIRST (default 8080) or the next loopback port nothing listens on.
ovnode_free_port() {
  local p=${1:-8080} last=$(( ${1:-8080} + 200 ))
  while [ "$p" -le "$last" ] && [ "$p" -le 65535 ]; do
    if ! ss -Htln "( sport = :$p )" | grep -q .; then echo "$p"; return 0; fi
    p=$((p + 1))
  done
  return 1
}

# ovnode_compile D: compiles D/config/orvane.m into D/config/ovconfig; the compiler's output is
# in D/log/gramc.out. The compiler ends with 16 when it wrote the file.
ovnode_compile() {
  local d=$1 rc
  ( cd "$d/config" && ORVANEDIR=$d "$d/bin/gramc" -i orvane.m > "$d/log/gramc.out" 2>&1 < /dev/null )
  rc=$?
  [ $rc -eq 16 ] && [ -s "$d/config/ovconfig" ]
}

# ovnode_boot D [CORES]: boots the node with stenk in a session of its own (so that a Ctrl-C
# meant for the caller never reaches it), pinned to CORES when given; at most OV_BOOT_SECONDS
# (default 90). Output in D/log/boot.out.
ovnode_boot() {
  local d=$1 pin=() wrap=()
  [ -n "${2:-}" ] && pin=(taskset -c "$2")
  # OV_BOOT_WRAP: a command the boot tool, and so every program of the node, runs under (the
  # benchmarks' counting mode runs the node under valgrind); words split on spaces.
  [ -n "${OV_BOOT_WRAP:-}" ] && read -ra wrap <<< "$OV_BOOT_WRAP"
  ( cd "$d" && ORVANEDIR=$d exec setsid -w "${pin[@]}" timeout "${OV_BOOT_SECONDS:-90}" "${wrap[@]}" "$d/bin/stenk" \
      > "$d/log/boot.out" 2>&1 < /dev/null )
}

# ovnode_skipped D: the script-server programs the boot tool found missing, one line, empty
# when none.
ovnode_skipped() {
  grep -o 'Cannot find server executable [A-Z]*([^)]*)' "$1/log/boot.out" 2>/dev/null |
    sed 's/.*(\(.*\))/\1/; s#.*/##' | sort -u | tr '\n' ' ' | sed 's/ $//'
}

# ovnode_pids D: the node's running processes (zombies excluded). The boot tool hands its
# programs the OrvaneDir of the compiled file, which ends in "/".
ovnode_pids() {
  local f p st d=${1%/}
  # shellcheck disable=SC2013 # /proc paths are plain words
  for f in $(grep -lsxzF -e "ORVANEDIR=$d" -e "ORVANEDIR=$d/" /proc/[0-9]*/environ 2>/dev/null); do
    p=${f#/proc/}
    p=${p%/environ}
    [ "$p" = "$$" ] && continue
    [ "$p" = "${BASHPID:-}" ] && continue
    st=$(awk '{print $3}' "/proc/$p/stat" 2>/dev/null) || continue
    [ -n "$st" ] && [ "$st" != Z ] && echo "$p"
  done
}

# ovnode_key D: the ShmKey the node's source names.
ovnode_key() {
  sed -n 's/^[[:space:]]*ShmKey[[:space:]]*=[[:space:]]*\([0-9][0-9]*\).*/\1/p' "$1/config/orvane.m" | head -1
}

# ovnode_syslog_tail D [LINES]: the end of the system log (and of the boot tool's output).
ovnode_syslog_tail() {
  local d=$1 n=${2:-30} f
  for f in "$d"/log/system_*.log; do
    [ -f "$f" ] && { echo "--- $f"; tail -n "$n" "$f"; }
  done
  [ -f "$d/log/boot.out" ] && { echo "--- boot output"; tail -n "$n" "$d/log/boot.out"; }
  return 0
}

# ovnode_halt D: stops the node with halst -z, waits (bounded) for all its processes to end,
# ends any that remain by pid, and removes what a crashed node may leave: its segments, the
# manager's socket and its lock file. True when the node was stopped cleanly.
ovnode_halt() {
  local d=$1 key i id left clean=0
  if [ -x "$d/bin/halst" ]; then
    ( cd "$d" && ORVANEDIR=$d setsid -w timeout 60 "$d/bin/halst" -z > "$d/log/halt.out" 2>&1 < /dev/null ) || clean=1
  fi
  for _ in $(seq 1 150); do
    [ -z "$(ovnode_pids "$d")" ] && break
    sleep 0.1
  done
  left=$(ovnode_pids "$d")
  if [ -n "$left" ]; then
    clean=1
    # shellcheck disable=SC2086
    kill -9 $left 2>/dev/null
    for _ in $(seq 1 50); do [ -z "$(ovnode_pids "$d")" ] && break; sleep 0.1; done
  fi
  key=$(ovnode_key "$d")
  if [ -n "$key" ]; then
    for i in 0 1 2 3 4; do
      id=$(ipcs -m | awk -v k="$(printf '0x%08x' $((key + i)))" 'tolower($1)==k {print $2}')
      [ -n "$id" ] && { ipcrm -m "$id" 2>/dev/null; clean=1; }
    done
    rm -f "/tmp/.orvane/orvane$key.lock"
  fi
  [ -e "$d/path/moxd" ] && { rm -f "$d/path/moxd"; clean=1; }
  return $clean
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  fn=ovnode_${1:?usage: node-layout.bash FUNCTION ARGS}
  shift
  declare -F "$fn" > /dev/null || { echo "node-layout: no function $fn" >&2; exit 2; }
  "$fn" "$@"
fi
