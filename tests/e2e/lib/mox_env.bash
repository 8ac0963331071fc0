# The manager's layer of the end-to-end fixture (sourced, not run): an installation directory T
# with its own compiled configuration on a free ShmKey range, and stand-ins in place of bin/kiv
# and bin/pyl. The fixture's clean-up ends the manager and every stand-in.
source "$(dirname "${BASH_SOURCE[0]}")/fixture.bash"

B=${OV_BUILD_DIR:?OV_BUILD_DIR must name the build directory}
MOX=$B/mox/mox
STUBS=$B/tests/e2e/stubs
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
GOT_USR1=0
trap 'GOT_USR1=1' USR1

fail_context() {
  echo "--- manager output"
  cat "$T"/mox.out "$T"/mox.err 2> /dev/null | tail -40
  echo "--- stub log"
  tail -40 "$STUB_LOG"
  # A booted node's programs write to the log directory rather than to the manager's output.
  local f
  for f in $(find "$T/log" -type f 2> /dev/null | sort); do
    echo "--- ${f#"$T"/}"
    tail -30 "$f"
  done
}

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

# Starts a stub in the background, detached from this shell's job table (the fixture's mark finds
# it at the end).
spawn() { ( "$@" > /dev/null 2>&1 & ); }

# True while the process runs (a zombie whose parent has not reaped it counts as ended).
alive() {
  local st
  st=$( { awk '{print $3}' "/proc/$1/stat"; } 2>/dev/null) || return 1
  [ -n "$st" ] && [ "$st" != Z ]
}

# The manager's pid from the node's PID file (first start record of kind 0).
mox_pid() {
  od -An -v -t d4 -w64 "$T/path/orvane.pid" 2>/dev/null | awk '$1==5439 && $2==1 && $3==0 {print $5; exit}'
}

# Registrations of a kind so far ("kiv", "pyl", ...).
registrations() { grep -c "^$1 [0-9]* reply msgtype=1101" "$STUB_LOG" || true; }
last_pid() { grep "^$1 [0-9]* reply msgtype=1101" "$STUB_LOG" | tail -1 | awk '{print $2}'; }

