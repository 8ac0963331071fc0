#!/usr/bin/env bash
# A Listen address that another program holds: the listener keeps trying it every 10 seconds and
# the node runs, but the boot tool names the address and the error on a line of its own and ends
# with status 2, so that `stenk && ...` and a service manager see the boot as not done. Once the
# port is free the listener takes it; halst stops the node as always. With ReusePortFlag the
# handlers bind the client ports themselves: one handler or two, the boot ends the same way, with
# one line for the address however many handlers failed on it, naming the handlers and not the
# listener, and the handlers take the port once it is free.
TEST_NAME="boot with a taken Listen port"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

# taken_boot WHO SUBJECT: boots the configured node while another program holds its port, checks
# the boot's status and its line (which names SUBJECT as the process that failed), frees the port
# and waits until the listener (WHO "listener") or each handler listens on it.
taken_boot() {
  local who=$1 subject=$2
  # The holder listens on the node's port; the test ends it by its pid.
  python3 -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(1)
print("ready", flush=True)
time.sleep(120)
' "$PORT" > "$T/holder.out" 2>&1 &
  HOLDER=$!
  wait_until 10 'grep -q ready "$T/holder.out"' || fail "$who: the port holder did not start"

  ( cd "$T" && timeout 60 "$T/bin/stenk" > "$T/boot.out" 2>&1 < /dev/null )
  rc=$?
  MOXPID=$(mox_pid)
  S1=$(seg_bytes "$KEY")
  [ "$rc" = 2 ] || fail "$who: a boot that could not bind 127.0.0.1:$PORT must end with status 2, not $rc: $(tail -20 "$T/boot.out")"
  grep -q "^\[BOOT-00036\] $subject could not bind address 127.0.0.1 port $PORT: Address already in use\. " \
    "$T/boot.out" || fail "$who: no boot line naming $subject, the address and the error: $(cat "$T/boot.out")"
  [ "$(grep -c BOOT-00036 "$T/boot.out")" = 1 ] || fail "$who: one line per address expected: $(cat "$T/boot.out")"
  [ -n "$MOXPID" ] && alive "$MOXPID" || fail "$who: the node must keep running (the binder retries)"

  # The port freed, the retry takes it.
  kill "$HOLDER"
  wait "$HOLDER" 2> /dev/null
  HOLDER=
  local pids p
  if [ "$who" = listener ]; then
    pids=$(peek tproc 1)
    pids=${pids#* }
  else
    wait_until 20 '[ "$(kiv_pids | wc -l)" = "$NODE_KIVS" ]' || fail "$who: handlers not registered"
    pids=$(kiv_pids)
  fi
  for p in $pids; do
    wait_until 30 'ss -ltnp "( sport = :$PORT )" | grep -q "pid=$p,"' ||
      fail "$who: process $p did not take the freed port: $(ss -ltnp | grep ":$PORT")"
  done
  node_halt
}

node_config 1
taken_boot listener "The listener"

# A boot with every address free ends with 0 and prints no such line.
node_boot
grep -q BOOT-00036 "$T/boot.out" && fail "a clean boot reported a bind failure: $(cat "$T/boot.out")"
node_halt

# The handlers' own client ports: two handlers sharing the port, and a single handler alone.
NODE_EXTRA="ReusePortFlag = Y," node_config 2
taken_boot "two handlers with ReusePortFlag" "2 handlers"
NODE_EXTRA="ReusePortFlag = Y," node_config 1
taken_boot "one handler with ReusePortFlag" "A handler"
node_boot
grep -q BOOT-00036 "$T/boot.out" && fail "a clean boot with ReusePortFlag reported a bind failure: $(cat "$T/boot.out")"
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
