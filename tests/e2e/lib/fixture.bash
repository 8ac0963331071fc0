# The end-to-end fixture every script sources first (the program layers gramc_env.bash,
# mox_env.bash and mox_nodes.bash source it for their scripts): one failure style, bounded waits,
# free ShmKey ranges and loopback ports, and one clean-up at exit that ends the test's processes,
# removes its segments and its temporary directory T.
set -u

TEST_NAME=${TEST_NAME:-$(basename "$0" .sh)}
T=$(mktemp -d /tmp/ov-e2e.XXXXXX)

# The Python clients and doubles of the tests need the Debian interpreter that install-deps equips
# (python3-h2, python3-websockets). A version manager's shim earlier in PATH would run another
# interpreter without them, and costs more than a second of start-up per call: "python3" is the
# system's one for the test and every process it starts.
if [ -x /usr/bin/python3 ]; then
  mkdir -p "$T/.python"
  ln -sf /usr/bin/python3 "$T/.python/python3"
  PATH=$T/.python:$PATH
fi

# Every process the test starts inherits this mark, however it was started (by the script,
# detached, or by a program under test); the clean-up ends exactly the processes that carry it, so
# a recycled pid is never signalled.
export OV_E2E_MARK=$T

# fail BEHAVIOUR: names what broke and ends the test. A layer defines fail_context to add what
# explains a failure (a program's output, a stand-in's log).
fail() {
  echo "FAIL: $TEST_NAME: $*" >&2
  if declare -F fail_context > /dev/null; then fail_context >&2; fi
  exit 1
}

# skip REASON: the test cannot make its check on this machine (a privilege or a tool is missing).
# Exit 77 is reported by CTest as skipped, never as passed.
skip() {
  echo "SKIP: $TEST_NAME: $*"
  exit 77
}

# tenths VAR SECONDS: VAR is set to the tenths of a second in SECONDS (a whole number or one
# decimal place), without a subshell (the waits below run it once per call).
tenths() {
  case $2 in
    *.*) printf -v "$1" %d $(( ${2%.*} * 10 + ${2#*.} )) ;;
    *) printf -v "$1" %d $(( $2 * 10 )) ;;
  esac
}

# nap SECONDS: a pause without a process. The read times out on a FIFO nobody writes to, opened
# read-write so that the open does not block; the waits poll often, and a sleep process per poll
# is a good share of a test's own CPU time on a small machine. Where the FIFO cannot be made (or
# has gone with T), sleep pauses instead. A trapped signal may end the pause early, which a poll
# only answers by looking again sooner.
OV_NAP=$T/.nap
mkfifo "$OV_NAP" 2> /dev/null || OV_NAP=
nap() {
  local line
  if [ -n "$OV_NAP" ] && [ -p "$OV_NAP" ]; then
    read -r -t "$1" line <> "$OV_NAP"
    return 0
  fi
  sleep "$1"
}

# wait_until SECONDS 'CONDITION': true once the condition holds; false once the pauses between its
# evaluations add up to SECONDS (a loaded machine gets more time, never less). It is evaluated every
# 0.1 s for the first two seconds, every 0.2 s up to ten seconds and every 0.5 s after: the long
# waits are for the node's own pauses and time-outs, which a poll a few tenths later still sees,
# while each evaluation starts processes. The condition is evaluated in here, so the locals carry a
# prefix: a plain name (n) would hide the caller's variable of that name from the condition.
wait_until() {
  local _wu_limit _wu_waited=0 _wu_step
  tenths _wu_limit "$1"
  shift
  while ! eval "$*"; do
    [ $_wu_waited -ge "$_wu_limit" ] && return 1
    _wu_step=1
    [ $_wu_waited -ge 20 ] && _wu_step=2
    [ $_wu_waited -ge 100 ] && _wu_step=5
    [ $((_wu_waited + _wu_step)) -gt "$_wu_limit" ] && _wu_step=$((_wu_limit - _wu_waited))
    nap "0.$_wu_step"
    _wu_waited=$((_wu_waited + _wu_step))
  done
  return 0
}

# holds SECONDS 'CONDITION': true when the condition stays true for the whole window; for checks
# that something does not happen. False as soon as it breaks. Evaluated every 0.1 s throughout, so
# that a short break is seen; prefixed locals as in wait_until.
holds() {
  local _ho_limit _ho_n=0
  tenths _ho_limit "$1"
  shift
  while eval "$*"; do
    _ho_n=$((_ho_n + 1))
    [ $_ho_n -ge "$_ho_limit" ] && return 0
    nap 0.1
  done
  return 1
}

# Segment size (bytes) and id under a key, empty when there is none.
seg_bytes() { ipcs -m | awk -v k="$(printf '0x%08x' "$1")" 'tolower($1)==k {print $5}'; }
seg_id() { ipcs -m | awk -v k="$(printf '0x%08x' "$1")" 'tolower($1)==k {print $2}'; }

# Ranges of segments this test owns: a node's four segments and its secret, KEY..KEY+4.
OWN_KEYS=()

# Keys reserved for a test: a directory per key naming the test's shell, made at once (mkdir
# either makes it or finds it), so that two tests side by side never both take a range that no
# segment marks yet between one's look and its node's start. A reservation whose shell has gone
# is taken over; the clean-up gives the test's own back.
OV_KEYS_DIR=/tmp/ov-keys
reserve_key() {
  local d=$OV_KEYS_DIR/$1 holder
  # /tmp exists: only the one directory is made, open to every user's tests.
  [ -d "$OV_KEYS_DIR" ] || mkdir -m 1777 "$OV_KEYS_DIR" 2> /dev/null
  if mkdir "$d" 2> /dev/null; then
    echo $$ > "$d/owner"
    return 0
  fi
  # An empty owner is being written by its taker right now.
  holder=$(cat "$d/owner" 2> /dev/null) || return 1
  [ -n "$holder" ] || return 1
  [ -d "/proc/$holder" ] && return 1
  rm -rf "$d.gone.$$"
  mv -T "$d" "$d.gone.$$" 2> /dev/null || return 1
  rm -rf "$d.gone.$$"
  mkdir "$d" 2> /dev/null || return 1
  echo $$ > "$d/owner"
}

# release_key K: gives K back when this test holds it.
release_key() {
  local d=$OV_KEYS_DIR/$1
  [ "$(cat "$d/owner" 2> /dev/null)" = $$ ] && rm -rf "$d"
  return 0
}

# release_keys: gives back every key this test still holds.
release_keys() {
  local d
  for d in "$OV_KEYS_DIR"/*/; do
    [ -f "$d/owner" ] && [ "$(cat "$d/owner" 2> /dev/null)" = $$ ] && rm -rf "$d"
  done
  return 0
}

# pick_key [small]: sets KEY to the first key of a free range and owns it. Node k of a test that
# runs KEY_NODES nodes (default 1) uses KEY + 16k; every such range must be free: no segment under
# any of its keys and none of them reserved by another test. small: a key the compiler accepts
# (32768 to 262143).
KEY=
pick_key() {
  local k i n taken held
  for _ in $(seq 1 50); do
    if [ "${1:-}" = small ]; then
      k=$(( 32772 + ((RANDOM << 3) ^ RANDOM) % 229000 ))
    else
      k=$(( 0x4d000000 + (RANDOM << 8) + (RANDOM & 0xfc) ))
    fi
    taken=0
    held=()
    for ((n = 0; n < ${KEY_NODES:-1}; n++)); do
      for i in 0 1 2 3 4; do
        if reserve_key $((k + 16 * n + i)); then
          held+=($((k + 16 * n + i)))
        else
          taken=1
          break 2
        fi
      done
    done
    if [ $taken -eq 0 ]; then
      for ((n = 0; n < ${KEY_NODES:-1}; n++)); do
        for i in 0 1 2 3 4; do [ -n "$(seg_id $((k + 16 * n + i)))" ] && taken=1; done
      done
    fi
    if [ $taken -eq 0 ]; then
      KEY=$k
      for ((n = 0; n < ${KEY_NODES:-1}; n++)); do OWN_KEYS+=($((k + 16 * n))); done
      return 0
    fi
    for i in "${held[@]}"; do release_key "$i"; done
  done
  return 1
}

# remove_segments K: removes the range K..K+4 and the node's lock file now, and gives the range
# up, so that the clean-up never touches a range another test may have taken since.
remove_segments() {
  local i id rest=()
  for i in 0 1 2 3 4; do
    id=$(seg_id $(( $1 + i )))
    [ -n "$id" ] && ipcrm -m "$id" 2> /dev/null
  done
  rm -f "/tmp/.orvane/orvane$1.lock"
  for i in 0 1 2 3 4; do release_key $(( $1 + i )); done
  for i in "${OWN_KEYS[@]}"; do [ "$i" = "$1" ] || rest+=("$i"); done
  OWN_KEYS=("${rest[@]}")
}

# free_ports N: N loopback ports free at the time of the call, separated by commas. They come from
# below the kernel's ephemeral range, so no outgoing connection of any test takes one between this
# call and the node's bind, and each is reserved for this test (a directory under /tmp/ov-ports
# naming the test's shell) so tests running side by side never draw the same one. A reservation
# whose shell has gone is taken over; the clean-up gives the test's own back. With "run" as the
# second argument the N ports are consecutive and only the first is printed.
OV_PORTS_DIR=/tmp/ov-ports
free_ports() {
  python3 - "$1" "$$" "$OV_PORTS_DIR" "${2:-}" << 'PY'
import os, random, socket, sys
n, owner, top, run = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4] == "run"
os.makedirs(top, mode=0o1777, exist_ok=True)
lo, hi = 20000, 32000
try:
    first = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    hi = min(hi, first - 1)
except (OSError, ValueError, IndexError):
    pass

def alive(pid):
    try:
        os.kill(int(pid), 0)
        return True
    except ProcessLookupError:
        return False
    except (PermissionError, ValueError):
        return True

def reserve(port):
    d = os.path.join(top, str(port))
    try:
        os.mkdir(d)
    except FileExistsError:
        try:
            holder = open(os.path.join(d, "owner")).read().strip()
        except OSError:
            return False  # being written by its taker right now
        if alive(holder):
            return False
        try:
            os.rename(d, d + ".gone." + owner)
        except OSError:
            return False
        for f in os.listdir(d + ".gone." + owner):
            os.unlink(os.path.join(d + ".gone." + owner, f))
        os.rmdir(d + ".gone." + owner)
        return reserve(port)
    with open(os.path.join(d, "owner"), "w") as f:
        f.write(owner)
    return True

def release(port):
    d = os.path.join(top, str(port))
    try:
        os.unlink(os.path.join(d, "owner"))
        os.rmdir(d)
    except OSError:
        pass

def take(port):
    if not reserve(port):
        return False
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        s.listen(1)
        return True
    except OSError:
        release(port)
        return False
    finally:
        s.close()

got = []
for _ in range(2000):
    if len(got) == n:
        break
    if run:
        base = random.randint(lo, hi - n)
        taken = []
        for port in range(base, base + n):
            if not take(port):
                break
            taken.append(port)
        if len(taken) == n:
            got = taken
        else:
            for p in taken:
                release(p)
        continue
    port = random.randint(lo, hi)
    if port not in got and take(port):
        got.append(port)
if len(got) < n:
    for p in got:
        release(p)
    sys.exit(1)
print(got[0] if run else ",".join(map(str, got)))
PY
}

# Gives back the ports free_ports reserved for this test.
release_ports() {
  local d
  for d in "$OV_PORTS_DIR"/*/; do
    [ -f "$d/owner" ] && [ "$(cat "$d/owner" 2> /dev/null)" = "$$" ] && rm -rf "$d"
  done
  return 0
}

# The search runs without the mark, or it would find itself.
marked_pids() {
  (
    unset OV_E2E_MARK
    grep -lzxF "OV_E2E_MARK=$T" /proc/[0-9]*/environ 2> /dev/null | sed 's#^/proc/\([0-9]*\)/environ$#\1#'
  )
}

# own_pgrep PATTERN: pids of this test's processes whose command line matches PATTERN (pgrep -f),
# so that the same program started by a test running beside this one never matches.
own_pgrep() {
  local p m
  m=$(marked_pids)
  for p in $(pgrep -f "$1"); do
    grep -qx "$p" <<< "$m" && echo "$p"
  done
  return 0
}

# One pass of the clean-up's kill: true when no marked process is left. A program under test may
# start a process while the pass runs, so the clean-up repeats it.
end_marked_pass() {
  local pids
  pids=$(marked_pids)
  [ -z "$pids" ] && return 0
  # shellcheck disable=SC2086 # a list of pids, split on purpose
  kill -9 $pids 2> /dev/null
  return 1
}

# cleanup (the EXIT trap): every marked process, the owned segment ranges and T.
cleanup() {
  local k j
  wait_until 10 end_marked_pass
  # A job of this shell that no longer carries the mark (php-fpm writes over its own environment)
  # is ended here, or the wait below would wait for it for ever.
  for j in $(jobs -p); do kill -TERM "$j" 2> /dev/null; done
  if ! wait_until 5 '[ -z "$(jobs -pr)" ]'; then
    for j in $(jobs -p); do kill -9 "$j" 2> /dev/null; done
  fi
  wait 2> /dev/null
  for k in "${OWN_KEYS[@]}"; do remove_segments "$k"; done
  rm -rf "$T"
  release_ports
  release_keys
  return 0
}
trap cleanup EXIT

# upstream_start [STUB]: the scriptable HTTP back end of the reverse-proxy tests
# (tests/e2e/stubs/upstream.py, or the stub STUB names there, such as body_upstream.py) on a free
# loopback port: sets UP (its port), ULOG (its log, $T/upstream.log, made empty) and UPID, and
# waits until it listens. The test's cleanup ends it with the shell's other jobs.
upstream_start() {
  UP=$(free_ports 1) || fail "no free port"
  ULOG=$T/upstream.log
  : > "$ULOG"
  python3 "$OV_SOURCE_DIR/tests/e2e/stubs/${1:-upstream.py}" "$UP" "$ULOG" &
  UPID=$!
  wait_until 50 "ss -ltn '( sport = :$UP )' | grep -q $UP" || fail "the upstream double ${1:-upstream.py} did not start"
}
