# Shared set-up of the manager's end-to-end tests (sourced, not run): a temporary installation
# directory with its own compiled configuration, a free ShmKey range, stub programs in place of
# bin/kiv and bin/pyl, and a trap that ends every process and removes every segment.
set -u

B=${OV_BUILD_DIR:?OV_BUILD_DIR must name the build directory}
MOX=$B/mox/mox
STUBS=$B/tests/e2e/stubs
T=$(mktemp -d /tmp/mox-e2e.XXXXXX)
export ORVANEDIR=$T
export ORVANE_PATHDIR=$T/path/
export ORVANE_CONFIG=$T/config/ovconfig
export STUB_LOG=$T/stub.log
export STUB_CTL=$T/ctl
export ASAN_OPTIONS=${MOX_E2E_ASAN:-detect_leaks=0}
mkdir -p "$T/config" "$T/bin" "$T/path" "$T/ctl"
ln -s "$STUBS/stub_kiv" "$T/bin/kiv"
ln -s "$STUBS/stub_pyl" "$T/bin/pyl"
: > "$STUB_LOG"

MOXPID=
KEY=
GOT_USR1=0
trap 'GOT_USR1=1' USR1

fail() {
  echo "FAIL: $TEST_NAME: $*" >&2
  echo "--- manager output" >&2
  cat "$T"/mox.out "$T"/mox.err 2>/dev/null | tail -40 >&2
  echo "--- stub log" >&2
  tail -40 "$STUB_LOG" >&2
  exit 1
}

# The first key of a range with no segment yet: the four segments and the node's secret after them.
# pick_key small: a key in the range the compiler accepts (32768 to 262143).
pick_key() {
  local k i taken
  for _ in $(seq 1 50); do
    if [ "${1:-}" = small ]; then
      k=$(( 32772 + ((RANDOM << 3) ^ RANDOM) % 229000 ))
    else
      k=$(( 0x4d000000 + (RANDOM << 8) + (RANDOM & 0xfc) ))
    fi
    taken=0
    for i in 0 1 2 3 4; do
      if ipcs -m | awk '{print $1}' | grep -qix "$(printf '0x%08x' $((k + i)))"; then taken=1; fi
    done
    if [ $taken -eq 0 ]; then KEY=$k; return 0; fi
  done
  return 1
}

# Segment size (bytes) under a key, empty when there is none.
seg_bytes() { ipcs -m | awk -v k="$(printf '0x%08x' "$1")" 'tolower($1)==k {print $5}'; }
seg_id() { ipcs -m | awk -v k="$(printf '0x%08x' "$1")" 'tolower($1)==k {print $2}'; }
segments_left() {
  local n=0 i
  for i in 0 1 2 3; do [ -n "$(seg_bytes $((KEY + i)))" ] && n=$((n + 1)); done
  echo $n
}

# make_config [stub_mkcfg options...]: picks KEY and sets S1 to segment 1's size.
S1=
make_config() {
  pick_key || fail "no free ShmKey range"
  S1=$("$STUBS/stub_mkcfg" -o "$ORVANE_CONFIG" -k "$KEY" -d "$T" -p "$T/path" "$@") || fail "config generator failed"
}

# wait_until SECONDS 'CONDITION': evaluates the condition every 0.1 s.
wait_until() {
  local limit=$(( $1 * 10 )) n=0
  shift
  while ! eval "$*"; do
    n=$((n + 1))
    [ $n -ge $limit ] && return 1
    sleep 0.1
  done
  return 0
}

got_usr1() { [ "$GOT_USR1" = 1 ]; }

start_mox() {
  GOT_USR1=0
  ( cd "$T" && exec "$MOX" -b $$ -I "testdom_$$" -o "$T/mox.out" -e "$T/mox.err" "$@" ) &
  MOXPID=$!
  wait_until 20 got_usr1 || fail "manager did not signal the end of its start-up"
}

# Waits (15 s at most) for the manager to end, failing with $1 when it does not, and reaps it:
# its exit status is left in rc.
reap_mox() {
  wait_until 15 '! kill -0 $MOXPID 2>/dev/null' || fail "$1"
  wait "$MOXPID"
  rc=$?
  MOXPID=
}

# Every coded line the manager wrote, wherever its logs went.
mox_lines() { cat "$T"/mox.out "$T"/mox.err 2>/dev/null; find "$T/log" -type f -exec cat {} + 2>/dev/null; }
count_code() { mox_lines | grep -c "$1" || true; }

# Starts a stub in the background, detached from this shell's job table (its pid is in the stub
# log, where the clean-up finds it).
spawn() { ( "$@" > /dev/null 2>&1 & ); }

# True while the process runs (a zombie whose parent has not reaped it counts as ended).
alive() {
  local st
  st=$( { awk '{print $3}' "/proc/$1/stat"; } 2>/dev/null) || return 1
  [ -n "$st" ] && [ "$st" != Z ]
}

stub_pids() { awk '{print $2}' "$STUB_LOG" 2>/dev/null | grep -E '^[0-9]+$' | sort -u; }
# Registrations of a kind so far ("kiv", "pyl", ...).
registrations() { grep -c "^$1 [0-9]* reply msgtype=1101" "$STUB_LOG" || true; }
last_pid() { grep "^$1 [0-9]* reply msgtype=1101" "$STUB_LOG" | tail -1 | awk '{print $2}'; }

cleanup() {
  local p i id
  if [ -n "$MOXPID" ]; then
    { kill -9 "$MOXPID"; wait "$MOXPID"; } 2>/dev/null
  fi
  for p in ${EXTRA_PIDS:-} $(stub_pids); do
    # Only processes this test started: a recycled pid is left alone.
    if { tr '\0' '\n' < "/proc/$p/environ"; } 2>/dev/null | grep -qx "STUB_LOG=$STUB_LOG"; then
      kill -9 "$p" 2>/dev/null
    fi
  done
  if [ -n "$KEY" ]; then
    for i in 0 1 2 3 4; do
      id=$(seg_id $((KEY + i)))
      [ -n "$id" ] && ipcrm -m "$id" 2>/dev/null
    done
    rm -f "/tmp/.orvane/orvane$KEY.lock"
  fi
  wait 2>/dev/null
  rm -rf "$T"
  return 0
}
trap cleanup EXIT
