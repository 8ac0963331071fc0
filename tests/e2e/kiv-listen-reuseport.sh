#!/usr/bin/env bash
# Handler-owned client listening (ReusePortFlag): with two handlers both handlers listen on the
# client port with SO_REUSEPORT and the listener does not; clients connecting straight to the
# port get HTTP answers from both handlers.
TEST_NAME="handlers listen for their own clients with ReusePortFlag"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"

listeners() { ss -Hltnp "( sport = :$PORT )" 2>/dev/null; }
pyl_pid() { local row; row=$(peek tproc 1); echo "${row#* }"; }

# Files are served from the document root; the connections stay open after each reply.
NODE_EXTRA="ReusePortFlag = Y," node_config 2
grep -q "CFL-05012" "$T/gramc.out" && fail "gramc switched ReusePortFlag off: $(cat "$T/gramc.out")"
for i in $(seq 0 23); do echo "file $i" > "$T/docs/k$i"; done
echo "file x" > "$T/docs/x"
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 2 ]' || fail "handlers not registered"
mapfile -t KPIDS < <(kiv_pids)
for p in "${KPIDS[@]}"; do
  wait_until 10 'listeners | grep -q "pid=$p,"' || fail "handler $p does not listen on $PORT: $(listeners)"
done
PPID_L=$(pyl_pid)
[ -n "$PPID_L" ] && listeners | grep -q "pid=$PPID_L," && fail "the listener also listens on the client port: $(listeners)"

# A plain curl gets the file from a handler.
got=$(curl -s --max-time 10 "http://127.0.0.1:$PORT/x") || true
[ "$got" = "file x" ] || fail "curl on the handlers' own port: got '$got'"

# 12 kept-alive connections, each given its file: the kernel spreads them over both handlers.
# (Each handler takes at most 16 clients here, MaxUser / Kiv, and the kernel's spread follows
# the source ports: 24 connections could put 17 on one handler, which must refuse the 17th.)
python3 - "$PORT" > "$T/held.out" <<'PY' &
import socket, sys, time
socks = []
for i in range(12):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
    s.sendall(b"GET /k%d HTTP/1.1\r\nHost: x\r\n\r\n" % i)
    head = b""
    while b"\r\n\r\n" not in head:
        b = s.recv(4096)
        if not b:
            break
        head += b
    print(head.split(b"\r\n")[0].decode(), flush=True)
    socks.append(s)
print("held", flush=True)
time.sleep(20)
PY
HOLDER=$!
wait_until 20 'grep -q "^held" "$T/held.out"' || fail "clients were not all answered: $(cat "$T/held.out")"
[ "$(grep -c '^HTTP/1.1 200' "$T/held.out")" = 12 ] || fail "answers: $(cat "$T/held.out")"
for p in "${KPIDS[@]}"; do
  n=$(ss -Htnp state established "( sport = :$PORT )" 2>/dev/null | grep -c "pid=$p,")
  [ "$n" -ge 1 ] || fail "handler $p took none of 12 connections: $(ss -Htnp state established "( sport = :$PORT )"; listeners; kiv_lines | grep -c KIV-0050)"
done
kill "$HOLDER" 2>/dev/null
wait "$HOLDER" 2>/dev/null
node_halt
node_check_clean

echo "PASS: $TEST_NAME"
