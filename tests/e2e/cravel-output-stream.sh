#!/usr/bin/env bash
# A CGI program's output reaches the client as the program writes it: a program that prints its
# header and a first line, then waits, has that line at the client while it still waits, whether
# the reply is chunked (no length) or has the Content-Length the program gave; once the program
# goes on, the rest follows and the reply ends whole.
TEST_NAME="CGI output relayed as it comes"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"
PY=/usr/bin/python3

cgi_node
# The program waits (bounded) for the test's go file before its second line.
cgi wait.cgi <<'EOF'
#!/bin/sh
if [ "$QUERY_STRING" = len ]; then printf 'Content-Length: 13\r\n'; fi
printf 'Content-Type: text/plain\r\n\r\nfirst\n'
i=0
while [ ! -e "go.$QUERY_STRING" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
printf 'second\n'
EOF

node_boot
U="http://127.0.0.1:$PORT"
cgi ok.cgi <<'EOF'
#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\nok\n'
EOF
wait_until 20 '[ "$(curl -s "$U/cgi-bin/ok.cgi")" = ok ]' || fail "ok.cgi never answered"

for q in chunked len; do
  $PY - "$PORT" "$q" "$T/docs/cgi-bin/go.$q" <<'PY' || fail "output of the waiting program ($q)"
import os, socket, sys, time
port, q, go = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.create_connection(("127.0.0.1", port), timeout=20)
s.sendall(b"GET /cgi-bin/wait.cgi?%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % q.encode())
got = b""
deadline = time.time() + 20
while b"first\n" not in got and time.time() < deadline:
    b = s.recv(65536)
    if not b:
        break
    got += b
if os.path.exists(go):
    print("FAIL: the go file exists before the first line was read")
    sys.exit(1)
if b"first\n" not in got:
    print("FAIL: the first line did not come while the program waited: %r" % got)
    sys.exit(1)
if b"second" in got:
    print("FAIL: the second line came before the program was let go: %r" % got)
    sys.exit(1)
open(go, "w").close()
while True:
    b = s.recv(65536)
    if not b:
        break
    got += b
head, _, body = got.partition(b"\r\n\r\n")
if q == "len":
    ok = b"content-length: 13" in head.lower() and body == b"first\nsecond\n"
else:
    ok = b"transfer-encoding: chunked" in head.lower() and body.endswith(b"0\r\n\r\n")
    data, rest = b"", body
    while ok:
        size, _, rest = rest.partition(b"\r\n")
        n = int(size.split(b";")[0], 16)
        if n == 0:
            break
        data += rest[:n]
        ok = rest[n:n + 2] == b"\r\n"
        rest = rest[n + 2:]
    ok = ok and data == b"first\nsecond\n"
if not head.startswith(b"HTTP/1.1 200") or not ok:
    print("FAIL: the whole reply: %r" % got)
    sys.exit(1)
PY
done

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
