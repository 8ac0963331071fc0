#!/usr/bin/env bash
# The TCP gateway in front of echo back ends: 1 MB relayed byte-exact both ways, eight clients at
# once, a back end that refuses skipped for the next one, a gateway whose only back end is down
# closing its client, the PROXY line in front of the client's bytes, an idle pair closed after
# TimeOut, `st -tcpgw` counting the finished connections per back end, and the refusing back end
# taken back once a probe finds it answering.
TEST_NAME="TCP gateway relay"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

KORAD=$B/admin/admin/korad
[ -x "$KORAD" ] || fail "korad is not built"

IFS=, read -r E1 DEAD G1 G2 G3 G4 <<< "$(free_ports 6)" || fail "no free ports"
[ -n "$G4" ] || fail "no free ports"
command -v openssl > /dev/null || fail "openssl is not installed"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$T/gw.key" -out "$T/gw.pem" -days 2 -subj /CN=gw.test \
  > /dev/null 2>&1 || fail "openssl could not make the gateway's certificate"

# The back end: echoes every byte on every connection, one thread per connection.
cat > "$T/echo.py" <<'PY'
import socket, sys, threading
l = socket.socket()
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("127.0.0.1", int(sys.argv[1])))
l.listen(64)
def serve(s):
    with s:
        while True:
            b = s.recv(65536)
            if not b:
                return
            s.sendall(b)
while True:
    s, _ = l.accept()
    threading.Thread(target=serve, args=(s,), daemon=True).start()
PY

# client.py PORT SIZE [EXPECT_PREFIX]: sends SIZE random bytes while reading, then reads until
# everything came back; prints "ok" when the bytes (behind the prefix) are the ones sent. With
# TLS=1 in the environment the client speaks TLS to the gateway.
cat > "$T/client.py" <<'PY'
import os, socket, sys, threading
port, size = int(sys.argv[1]), int(sys.argv[2])
prefix = sys.argv[3].encode().replace(b"\\r\\n", b"\r\n") if len(sys.argv) > 3 else b""
data = os.urandom(size)
s = socket.create_connection(("127.0.0.1", port), timeout=20)
cport = s.getsockname()[1]
if os.environ.get("TLS") == "1":
    import ssl
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    s = ctx.wrap_socket(s)
prefix = prefix.replace(b"CPORT", str(cport).encode())
got = bytearray()
want = len(prefix) + size
def read_until(n):
    while len(got) < n:
        b = s.recv(65536)
        if not b:
            return False
        got.extend(b)
    return True
if os.environ.get("TLS") == "1":
    # A TLS object is not shared between threads: the reads keep at most 64 KB behind the writes.
    for i in range(0, size, 7000):
        s.sendall(data[i:i + 7000])
        if not read_until(len(prefix) + max(0, i - 65536)):
            break
else:
    def send():
        for i in range(0, size, 7000):
            s.sendall(data[i:i + 7000])
    t = threading.Thread(target=send)
    t.start()
    read_until(want)
    t.join()
read_until(want)
s.close()
if bytes(got) == prefix + data:
    print("ok")
else:
    print("mismatch: got %d bytes of %d, head %r" % (len(got), want, bytes(got[:80])))
PY

# closed_within PORT SECONDS [SEND]: connects, sends SEND, and prints what came back and
# "<closed>" when the node closed the connection within SECONDS, "<open>" otherwise.
cat > "$T/closed.py" <<'PY'
import socket, sys, time
port, limit = int(sys.argv[1]), float(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port), timeout=5)
if len(sys.argv) > 3:
    s.sendall(sys.argv[3].encode())
end = time.time() + limit
got = b""
while time.time() < end:
    s.settimeout(max(0.05, end - time.time()))
    try:
        b = s.recv(4096)
    except socket.timeout:
        continue
    except ConnectionResetError:
        b = b""
    if not b:
        print(got.decode(errors="replace") + "<closed>")
        sys.exit(0)
    got += b
print(got.decode(errors="replace") + "<open>")
PY

python3 "$T/echo.py" "$E1" > "$T/echo.out" 2>&1 &
ECHO_PID=$!
wait_until 50 "ss -ltn '( sport = :$E1 )' | grep -q $E1" || fail "the echo back end did not start"

NODE_EXTRA="TcpGW = \"gw1, gw2, gw3, gw4\","
NODE_SECTIONS="*TCPGW
gw1         Listen = \"127.0.0.1:$G1\",
            ServerAddress = \"127.0.0.1:$E1, 127.0.0.1:$DEAD\",
            CheckAliveTime = 3,
            TimeOut = 3

*TCPGW
gw2         Listen = \"127.0.0.1:$G2\",
            ServerAddress = \"127.0.0.1:$DEAD\"

*TCPGW
gw3         Listen = \"127.0.0.1:$G3\",
            ServerAddress = \"127.0.0.1:$E1\",
            ProxyProtocol = Y

*TCPGW
gw4         Listen = \"127.0.0.1:$G4\",
            ServerAddress = \"127.0.0.1:$E1\",
            SslFlag = Y,
            SslName = \"sgw\"

*SSL
sgw         CertificateFile = \"$T/gw.pem\", CertificateKeyFile = \"$T/gw.key\"

*LOGLEVEL
.kiv        Level = \"DEBUG\""
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 "ss -Hltn '( sport = :$G1 )' | grep -q ." || fail "gateway port $G1 not open"

# 1 MB through the gateway and back, byte for byte. The first client takes back end 0.
out=$(timeout 60 python3 "$T/client.py" "$G1" 1048576) || fail "the 1 MB client failed: $out"
[ "$out" = ok ] || fail "1 MB through the gateway came back changed: $out"

# The second client is sent to back end 1, which refuses: it is served by back end 0, and back
# end 1 is skipped from then on.
out=$(timeout 30 python3 "$T/client.py" "$G1" 4096) || fail "the client behind the refusing back end failed: $out"
[ "$out" = ok ] || fail "a refusing back end was not skipped for the next one: $out"

# Eight clients at once, 256 KB each.
for i in $(seq 1 8); do
  timeout 60 python3 "$T/client.py" "$G1" 262144 > "$T/par.$i" 2>&1 &
  PIDS+=($!)
done
for p in "${PIDS[@]}"; do wait "$p"; done
for i in $(seq 1 8); do
  [ "$(cat "$T/par.$i")" = ok ] || fail "parallel client $i: $(cat "$T/par.$i")"
done

# The only back end of gw2 is down: the client is closed without a byte.
out=$(timeout 20 python3 "$T/closed.py" "$G2" 8 hello) || fail "the client of gw2 failed: $out"
[ "$out" = "<closed>" ] || fail "a gateway without a reachable back end did not close its client: $out"

# The PROXY line opens the upstream stream: the echo returns it in front of the client's bytes.
out=$(timeout 30 python3 "$T/client.py" "$G3" 100000 "PROXY TCP4 127.0.0.1 127.0.0.1 CPORT $G3\r\n") ||
  fail "the PROXY client failed: $out"
[ "$out" = ok ] || fail "the PROXY line did not come first, or the bytes behind it changed: $out"

# A TLS gateway: the handshake first, then the upstream; 300 KB both ways through TLS.
out=$(TLS=1 timeout 60 python3 "$T/client.py" "$G4" 1000 2>&1) || fail "the small TLS client failed: $out"
[ "$out" = ok ] || fail "bytes through the TLS gateway came back changed: $out"
out=$(TLS=1 timeout 60 python3 "$T/client.py" "$G4" 307200) || fail "the TLS client failed: $out"
[ "$out" = ok ] || fail "bytes through the TLS gateway came back changed: $out"

# An idle pair is closed after TimeOut (3 s), with its log line.
out=$(timeout 20 python3 "$T/closed.py" "$G1" 12 ping) || fail "the idle client failed: $out"
[ "$out" = "ping<closed>" ] || fail "an idle gateway pair was not closed after TimeOut: $out"
wait_until 20 'kiv_lines | grep -q "KIV-00223\] TCPGW timeout expired"' || fail "no KIV-00223 for the idle pair"

# Every client was logged connected and closed.
wait_until 20 '[ "$(kiv_lines | grep -c "KIV-00431\] TCPGW> client closed")" -ge 14 ]' ||
  fail "clients closed without their KIV-00431 line: $(kiv_lines | grep -c KIV-00431)"
[ "$(kiv_lines | grep -c "KIV-00430\] TCPGW> client connected")" -ge 14 ] || fail "clients without their KIV-00430 line"

# st -tcpgw: back end 0 of gw1 finished 1 + 1 + 8 + 1 connections, none is open; back end 1
# (refusing) finished none.
stat_field() {  # stat_field GATEWAY ENTRY COLUMN (1 count, 3 cons)
  printf '%s\n' "$OUT" | awk -v gw="$1" -v e="$2" -v col="$3" '
    { line = $0; gsub(/[()\/]/, " ", line); n = split(line, f, " ")
      if (n >= 6 && f[4] == gw && f[3] == e) print f[4 + col] }'
}
run() {
  (cd "$T" && timeout 30 "$KORAD" -l -C "$1" < /dev/null > "$T/korad.out" 2>&1)
  RC=$?
  OUT=$(cat "$T/korad.out")
}
check_counts() {
  run "st -tcpgw"
  [ $RC = 0 ] && [ "$(stat_field gw1 0 1)" = 11 ] && [ "$(stat_field gw1 0 3)" = 0 ]
}
wait_until 20 check_counts || fail "st -tcpgw does not count the 11 connections of gw1's back end 0: $OUT"
[ "$(stat_field gw1 1 1)" = 0 ] || fail "st -tcpgw counts connections on the refusing back end: $OUT"
[ "$(stat_field gw3 0 1)" = 1 ] || fail "st -tcpgw does not count gw3's connection: $OUT"
printf '%s\n' "$OUT" | grep -q "127.0.0.1:$DEAD" || fail "st -tcpgw does not list the back-end addresses: $OUT"

# Back end 1 starts answering: within CheckAliveTime (3 s) and a probe it takes clients again.
python3 "$T/echo.py" "$DEAD" > "$T/echo2.out" 2>&1 &
ECHO2_PID=$!
wait_until 50 "ss -ltn '( sport = :$DEAD )' | grep -q $DEAD" || fail "the second echo back end did not start"
back_in_rotation() {
  out=$(timeout 20 python3 "$T/client.py" "$G1" 1000)
  [ "$out" = ok ] || fail "a client failed while back end 1 came back: $out"
  run "st -tcpgw"
  [ "$(stat_field gw1 1 1)" -ge 1 ] 2> /dev/null
}
back=no
for _ in $(seq 1 20); do
  back_in_rotation && { back=yes; break; }
  sleep 1
done
[ $back = yes ] || fail "the probe did not take back end 1 back: $OUT"

node_halt
kill "$ECHO_PID" "$ECHO2_PID"
wait "$ECHO_PID" "$ECHO2_PID" 2> /dev/null
node_check_clean
echo "PASS: $TEST_NAME"
