#!/usr/bin/env bash
# Clients reach real handlers through the real listener: twenty connections are split over two
# handlers, which hold them (their sockets in /proc) and keep the node's counters in step with
# the listener's; clients that leave free their slots. When the listener dies the manager starts
# it again, the handlers report the lost link, connect again, and new clients reach them.
TEST_NAME="client hand-off from the listener to the handlers"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

node_config 2
node_start
node_start_pyl
start_kiv
start_kiv
K0=${KIV_PIDS[0]}
K1=${KIV_PIDS[1]}
wait_until 20 '[ "$(peek tproc 2 | cut -d" " -f1)" = 1 ] && [ "$(peek tproc 3 | cut -d" " -f1)" = 1 ]' ||
  fail "handlers not running: $(peek tproc 2) / $(peek tproc 3)"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open once handlers registered"

# Client sockets a process holds on the node's port: its descriptors (/proc/PID/fd) whose socket
# is an established TCP connection to that port.
held_clients() {
  local inodes
  inodes=$(ss -Htne state established "( sport = :$PORT )" | grep -o 'ino:[0-9]*' | cut -d: -f2 | sort -u)
  [ -n "$inodes" ] || { echo 0; return; }
  find "/proc/$1/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -d 'socket:[]' | grep -cxF "$inodes" || true
}
# "send recv clicount" of both handlers in the NODE record: every socket the listener sent was
# taken (and, with "fresh", is still held: no client has left yet); prints the total held.
counters_agree() {
  local h line send recv held total=0
  for h in 0 1; do
    line=$(peek clifd $h) || return 1
    read -r send recv held <<< "$line"
    [ "$send" = "$recv" ] || return 1
    [ "${1:-}" = fresh ] && [ "$recv" != "$held" ] && return 1
    total=$((total + held))
  done
  echo "$total"
}
# clients N SECONDS: N connections to the node's port held open SECONDS seconds (in the
# background; CLIPID is the holder).
clients() {
  python3 -c 'import socket, sys, time
n, port, hold = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
socks = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(n)]
time.sleep(hold)' "$1" "$PORT" "$2" &
  CLIPID=$!
}
release_clients() { kill "$CLIPID" 2>/dev/null; wait "$CLIPID" 2>/dev/null; CLIPID=; }

clients 20 60
wait_until 20 '[ "$(counters_agree fresh)" = 20 ]' ||
  fail "counters after 20 clients: h0 $(peek clifd 0), h1 $(peek clifd 1) (send recv clicount)"
c0=$(held_clients "$K0")
c1=$(held_clients "$K1")
[ "$c0" -gt 0 ] && [ "$c1" -gt 0 ] || fail "clients not split over both handlers: $c0 and $c1"
[ $((c0 + c1)) = 20 ] || fail "handlers hold $c0 + $c1 client sockets, want 20"
[ "$c0" = "$(peek clifd 0 | cut -d' ' -f3)" ] || fail "handler 0 holds $c0 sockets, counts $(peek clifd 0)"
# The listener keeps none of them.
[ "$(held_clients "$PYLPID")" = 0 ] || fail "the listener still holds client sockets"

release_clients
wait_until 10 '[ "$(peek clifd 0 | cut -d" " -f3)" = 0 ] && [ "$(peek clifd 1 | cut -d" " -f3)" = 0 ]' ||
  fail "clients that left are still counted: $(peek clifd 0) / $(peek clifd 1)"
[ "$(held_clients "$K0")" = 0 ] && [ "$(held_clients "$K1")" = 0 ] || fail "handlers kept sockets of clients that left"

# The listener dies: the manager starts it again, the handlers report the lost link and
# connect again.
kill -9 "$PYLPID"
wait "$PYLPID" 2>/dev/null
old=$PYLPID
PYLPID=
for p in "$K0" "$K1"; do
  wait_until 10 '[ $(kiv_lines | grep "KIV($p)" | grep -c "KIV-00025\] PYL connection is closed") -ge 1 ]' ||
    fail "handler $p did not report the listener's lost link"
done
new_pyl() { for p in $(run_pids); do [ "$(readlink "/proc/$p/exe")" = "$(readlink -f "$B/pyl/pyl")" ] && echo "$p"; done; }
wait_until 30 '[ -n "$(new_pyl)" ] && [ "$(new_pyl)" != "$old" ]' || fail "the manager did not start the listener again"
PYLPID=$(new_pyl)
wait_until 30 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port not open again after the restart"
# Each handler registered again (the new listener zeroes its counters at registration).
wait_until 30 '[ "$(ss -Hxp | grep -c "$T/path/pyld")" -ge 2 ]' || fail "handlers not connected to the new listener"

clients 10 60
wait_until 20 '[ "$(counters_agree fresh)" = 10 ]' ||
  fail "counters after the restart: h0 $(peek clifd 0), h1 $(peek clifd 1) (send recv clicount)"
[ $(( $(held_clients "$K0") + $(held_clients "$K1") )) = 10 ] || fail "handlers do not hold the 10 new clients"
release_clients
wait_until 10 '[ "$(counters_agree)" = 0 ]' || fail "counters after the last clients left"

kiv_lines | grep -q "KIV-00026" && fail "a handler gave up the listener"
node_down_kivs_ok
node_check_clean
echo "PASS: $TEST_NAME"
