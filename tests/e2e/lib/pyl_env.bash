# Shared set-up of the listener's end-to-end tests (sourced after the manager's set-up, whose path
# the script names in MOX_ENV): the real listener as bin/pyl, the handler double as bin/kiv, a
# node compiled by gramc on free loopback ports, and a clean-up that also ends the listeners the
# manager restarted.
source "${MOX_ENV:?the script names the manager set-up}"

PYL=$B/pyl/pyl
GRAMC=$B/admin/cfl/gramc
ln -sf "$PYL" "$T/bin/pyl"
ln -sf "$STUBS/stub_kivfd" "$T/bin/kiv"
PYLPID=

# Every process that carries this test's STUB_LOG in its environment (the listener, the handler
# doubles, the processes the manager restarted), other than this shell.
own_pids() {
  local f p
  # shellcheck disable=SC2013 # /proc paths are plain words
  for f in $(grep -lzx "STUB_LOG=$STUB_LOG" /proc/[0-9]*/environ 2>/dev/null); do
    p=${f#/proc/}
    p=${p%/environ}
    [ "$p" != $$ ] && [ "$p" != "$BASHPID" ] && echo "$p"
  done
  return 0
}

pyl_cleanup() {
  local p
  [ -n "$MOXPID" ] && { kill -9 "$MOXPID"; wait "$MOXPID"; } 2>/dev/null
  [ -n "$PYLPID" ] && { kill -9 "$PYLPID"; wait "$PYLPID"; } 2>/dev/null
  MOXPID=
  for p in $(own_pids); do kill -9 "$p" 2>/dev/null; done
  cleanup
}
trap pyl_cleanup EXIT

# A loopback port nobody listens on now, and two consecutive ones (the first printed); both
# reserved for this test (fixture.bash free_ports).
free_port() { free_ports 1; }
free_port_pair() { free_ports 2 run; }

# compile_node NODE-KEYWORDS [EXTRA-SECTIONS]: a one-node configuration with the given NODE
# keywords (one per line, comma-terminated as the section language wants) and the extra sections.
compile_node() {
  pick_key small || fail "no free ShmKey range"
  cat > "$T/config/orvane.m" <<CFG
*DOMAIN
testdom     DomainID = 0

*NODE
node1       NodeName = "$(hostname | cut -d. -f1)",
            OrvaneDir = "$T",
            DocRoot = "$T/docs",
            AppDir = "$T/appbin",
            PathDir = "$T/path",
            ShmKey = $KEY,
$1

*KIV_THREAD
node1       WorkerThreads = 2

${2:-}
CFG
  ( cd "$T/config" && ORVANEDIR=$T "$GRAMC" -i orvane.m -o ovconfig > "$T/gramc.out" 2>&1 )
  [ -s "$ORVANE_CONFIG" ] || fail "gramc did not compile the node: $(cat "$T/gramc.out")"
}

# simple_node HANDLERS [NODE-KEYWORDS] [LISTEN-EXTRA]: a node listening on NODEP (a free port) and
# LISTEN-EXTRA (", addr:port"...), compiled, with the manager and the listener started.
simple_node() {
  NODEP=$(free_port)
  compile_node "            Kiv = $1,
${2:+$2
}            Listen = \"127.0.0.1:$NODEP${3:-}\""
  start_mox
  start_pyl
}

# start_pyl [options]: the listener as the boot tool starts it (behind the command in PYL_WRAP,
# when set); waits for its start-up signal.
start_pyl() {
  GOT_USR1=0
  ( cd "$T" && exec ${PYL_WRAP:-} "$PYL" -b $$ -I "testdom_$$" "$@" >> "$T/pyl.out" 2>&1 ) &
  PYLPID=$!
  wait_until 20 got_usr1 || fail "listener did not signal the end of its start-up"
}

# Every coded line of the node (the listener's lines reach the manager's system log).
node_lines() { mox_lines; cat "$T/pyl.out" 2>/dev/null; }
count_node() { node_lines | grep -c "$1" || true; }

# Handler doubles: spawn_kiv starts one and waits for its registration with the listener.
spawn_kiv() {
  local before
  before=$(grep -c " registered$" "$STUB_LOG")
  spawn "$STUBS/stub_kivfd" "$@"
  wait_until 15 '[ $(grep -c " registered$" "$STUB_LOG") -gt '"$before"' ]' || fail "handler double did not register"
}

# Listening TCP ports of a process (decimal).
listening_ports() {
  ss -Hltnp 2>/dev/null | awk -v p="pid=$1," 'index($0, p) {n=split($4, a, ":"); print a[n]}' | sort -n | uniq
}
is_listening() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }
# The listener running now (the manager may have restarted it).
pyl_pid() {
  local p exe
  exe=$(readlink -f "$PYL")
  for p in $(own_pids); do
    [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$exe" ] && alive "$p" && { echo "$p"; return 0; }
  done
  return 0
}
peek() { "$STUBS/stub_shmpeek" -k "$KEY" -s "$(seg_bytes "$KEY")" "$@"; }
# Client sockets a handler double holds (sockets other than its two local links).
held_sockets() { find "/proc/$1/fd" -lname 'socket:*' 2>/dev/null | wc -l; }
kiv_pids() { grep " registered$" "$STUB_LOG" | awk '{print $3}' | sort -u; }

# connect_many N PORT SECONDS: N clients that each read the double's reply, stay connected
# SECONDS seconds and print one "kiv=K" line each (or "none").
connect_many() {
  python3 - "$@" <<'PY'
import socket, sys, time
n, port, hold = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
socks = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    socks.append(s)
for s in socks:
    data = b""
    try:
        while b"kiv=" not in data or not data.endswith(b"\n"):
            chunk = s.recv(256)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    i = data.find(b"kiv=")
    print(data[i:].decode().strip() if i >= 0 else "none", flush=True)
time.sleep(hold)
for s in socks:
    s.close()
PY
}

# hold_port PORT: another program listens on the port (until release_port); HOLDPID is its pid.
HOLDPID=
hold_port() {
  python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1); time.sleep(600)' "$1" &
  HOLDPID=$!
  wait_until 5 "is_listening $1" || fail "could not hold port $1"
}
release_port() { kill "$HOLDPID" 2>/dev/null; wait "$HOLDPID" 2>/dev/null; HOLDPID=; }

# connect_hold N PORT SECONDS: N clients that connect, read nothing and close after SECONDS.
connect_hold() {
  python3 -c 'import socket, sys, time
n, port, hold = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
socks = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(n)]
time.sleep(hold)' "$@"
}
