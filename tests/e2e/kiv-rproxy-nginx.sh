#!/usr/bin/env bash
# A reverse-proxy route to a real nginx back end: the prefix is swapped (an escaped prefix
# character counts as one), the five X-Forwarded fields of this hop arrive, a client's own
# OZP-SSL-* and X-Forwarded-Host never do, an HTTP/2 client's request goes upstream as HTTP/1.1,
# a raw path with dot segments is refused before anything goes upstream, the body comes back
# whole (to a slow client too, and body after body on one connection), the one allowed
# connection is reused from the pool, and a client that asked to close is told
# "Connection: close" whatever nginx said of its own connection.
TEST_NAME="reverse proxy to nginx"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_E2E_HELPERS/nginx_env.bash"

mkdir -p "$T/ng/html/svc"
printf 'hello from svc\n' > "$T/ng/html/svc/x"
head -c 200000 /dev/urandom | base64 -w 100 > "$T/ng/html/svc/big"
NGINX_HTTP_EXTRA="keepalive_timeout 60;" nginx_backend \
  '$request|$http_x_forwarded_for|$http_x_forwarded_host|$http_x_forwarded_server|$http_x_forwarded_proto|$http_x_forwarded_port|$http_ozp_ssl_cipher|$connection'

NODE_SECTIONS="*REVERSE_PROXY
ngx         PathPrefix = \"/app\",
            ServerPathPrefix = \"/svc\",
            ServerAddress = \"127.0.0.1:$NP\",
            MinPersistentServerConnections = 1,
            MaxPersistentServerConnections = 1,
            PersistentServerCheckUrl = \"/svc/x\",
            PersistentServerCheckTime = 300,
            PersistentServerTimeout = 60"
node_config 1
node_boot

out=$(curl -s -H 'OZP-SSL-CIPHER: forged' -H 'X-Forwarded-Host: forged' "http://127.0.0.1:$PORT/app/x?y=1")
[ "$out" = "hello from svc" ] || fail "proxied body: '$out' $(tail -5 "$T"/log/* 2> /dev/null)"
wait_until 20 '[ "$(nlines)" = 1 ]' || fail "nginx saw $(nlines) requests"
IFS='|' read -r req xff xfh xfs xfp xfport cipher conn1 < "$NLOG"
[ "$req" = "GET /svc/x?y=1 HTTP/1.1" ] || fail "request line upstream: $req"
[ "$xff" = "127.0.0.1" ] || fail "X-Forwarded-For: $xff"
[ "$xfh" = "127.0.0.1:$PORT" ] || fail "X-Forwarded-Host carries the client's forged value or none: $xfh"
[ -n "$xfs" ] && [ "$xfs" != "-" ] || fail "X-Forwarded-Server missing"
[ "$xfp" = "http" ] || fail "X-Forwarded-Proto: $xfp"
[ "$xfport" = "$PORT" ] || fail "X-Forwarded-Port: $xfport"
[ "$cipher" = "-" ] || fail "the client's OZP-SSL-CIPHER reached the back end: $cipher"

# An escaped prefix character counts as one; the pooled connection serves it.
out=$(curl -s "http://127.0.0.1:$PORT/%61pp/x")
[ "$out" = "hello from svc" ] || fail "escaped prefix: '$out'"
wait_until 20 '[ "$(nlines)" = 2 ]' || fail "nginx saw $(nlines) requests after the escaped prefix"
IFS='|' read -r req _ _ _ _ _ _ conn2 < <(sed -n 2p "$NLOG")
[ "$req" = "GET /svc/x HTTP/1.1" ] || fail "escaped prefix went upstream as: $req"
[ "$conn2" = "$conn1" ] || fail "the pooled connection was not reused ($conn1, then $conn2)"

# nginx says "Connection: keep-alive" of its own connection to the node; a client that asked to
# close is told "close", once, and the node closes; a keep-alive client's connection stays open.
curl -s -H 'Connection: close' -D "$T/close.head" -o "$T/close.body" "http://127.0.0.1:$PORT/app/x"
[ "$(cat "$T/close.body")" = "hello from svc" ] || fail "body for a closing client: $(cat "$T/close.body")"
[ "$(tr -d '\r' < "$T/close.head" | grep -ic '^Connection:')" = 1 ] || fail "Connection fields: $(cat "$T/close.head")"
tr -d '\r' < "$T/close.head" | grep -qi '^Connection: close$' || fail "a closing client was not told close: $(cat "$T/close.head")"
tr -d '\r' < "$T/close.head" | grep -qi '^Keep-Alive:' && fail "the back end's Keep-Alive reached a closing client"
n=$(curl -s -v "http://127.0.0.1:$PORT/app/x" "http://127.0.0.1:$PORT/app/x" 2>&1 | grep -c "Re-using existing connection")
[ "$n" = 1 ] || fail "a keep-alive client's connection was not kept ($n reuses)"

# A large body arrives whole, in pieces.
curl -s "http://127.0.0.1:$PORT/app/big" -o "$T/big.out"
cmp -s "$T/big.out" "$T/ng/html/svc/big" || fail "large body differs ($(stat -c %s "$T/big.out") bytes)"
# Several buffers read in one go must wait for a client that takes them slowly, and must not
# run into the next response on a kept connection.
# The slow client's small receive buffer makes the node's writes to it stop short.
timeout 30 python3 - "$PORT" "$T/slow.out" << 'EOF'
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"GET /app/big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
got = b""
while True:
    time.sleep(0.005)
    b = s.recv(4096)
    if not b:
        break
    got += b
open(sys.argv[2], "wb").write(got.split(b"\r\n\r\n", 1)[1])
EOF
cmp -s "$T/slow.out" "$T/ng/html/svc/big" || fail "large body to a slow client differs ($(stat -c %s "$T/slow.out") bytes)"
curl -s "http://127.0.0.1:$PORT/app/big" -o "$T/big1.out" "http://127.0.0.1:$PORT/app/big" -o "$T/big2.out" \
  "http://127.0.0.1:$PORT/app/x" -o "$T/small.out"
cmp -s "$T/big1.out" "$T/ng/html/svc/big" && cmp -s "$T/big2.out" "$T/ng/html/svc/big" ||
  fail "large bodies one after the other on a kept connection differ"
[ "$(cat "$T/small.out")" = "hello from svc" ] || fail "the answer after two large bodies: $(head -c 100 "$T/small.out")"

# HTTP/2 by prior knowledge goes upstream as HTTP/1.1.
if curl -s --http2-prior-knowledge -o /dev/null "http://127.0.0.1:$PORT/" 2> /dev/null; then
  curl -s --http2-prior-knowledge "http://127.0.0.1:$PORT/app/x" > /dev/null
  wait_until 20 'tail -1 "$NLOG" | grep -q "^GET /svc/x HTTP/1.1|"' || fail "HTTP/2 request upstream: $(tail -1 "$NLOG")"
fi

# Dot segments in the raw path: 400 and nothing upstream.
before=$(nlines)
code=$(curl -s -o /dev/null -w '%{http_code}' --path-as-is "http://127.0.0.1:$PORT/x/../app/y")
[ "$code" = 400 ] || fail "dot-segment path got $code"
code=$(curl -s -o /dev/null -w "%{http_code}" --path-as-is "http://127.0.0.1:$PORT/app/%2e%2e/app/x")
[ "$code" = 400 ] || fail "escaped dot-segment path got $code"
sleep 0.3
[ "$(nlines)" = "$before" ] || fail "a refused path reached nginx: $(tail -1 "$NLOG")"

node_halt
