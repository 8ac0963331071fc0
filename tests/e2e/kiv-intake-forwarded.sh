#!/usr/bin/env bash
# The client address a request is logged with: a PROXY TCP4 line on a ProxyProtocolRead port sets
# it and a TCP6 line is refused 400, and every request on that connection keeps the line's client
# port; X-Forwarded-For changes it only when the peer is a proxy listed after the RPAFHeader name.
# Credentials sent in a request (Authorization, Cookie, the password of an absolute URI) reach no
# log file of the node.
TEST_NAME="forwarded client addresses and credentials in the logs"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

PPORT=$(free_port) || fail "no free port"
# A redirect names the client port the request was taken to come from.
RULES=$T/config/rules.conf
echo 'RewriteRule ^/port$ /seen-%{REMOTE_PORT} [R]' > "$RULES"
NODE_EXTRA='Logging = "access", ErrorLog = "errlog", KeepAliveErrorStatusCode = "404,302",
            RPAFHeader = "X-Forwarded-For, 127.0.0.2",'
NODE_SECTIONS="*VHOST
proxied     HostName = \"proxied.example\",
            Listen = \"127.0.0.1:$PPORT\",
            ProxyProtocolRead = Y,
            URLRewrite = Y,
            URLRewriteConfig = \"$RULES\"

*LOGGING
access      FileName = \"$T/log/access.log\",
            Format = \"%h %r\"
errlog      FileName = \"$T/log/error.log\",
            Format = \"error\""
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
for p in "$PORT" "$PPORT"; do
  wait_until 20 'ss -Hltn "sport = :$p" | grep -q .' || fail "port $p not open"
done

# send PORT SOURCE BYTES: the status line the node answers, from the given source address.
send() {
  python3 - "$@" <<'PY'
import socket, sys
s = socket.socket()
s.bind((sys.argv[2], 0))
s.settimeout(5)
s.connect(("127.0.0.1", int(sys.argv[1])))
s.sendall(sys.argv[3].encode().decode("unicode_escape").encode("latin-1"))
out = b""
try:
    while b"\r\n" not in out:
        b = s.recv(4096)
        if not b:
            break
        out += b
except socket.timeout:
    pass
print(out.split(b"\r\n")[0].decode("latin-1"))
PY
}
SECRET=Zq7secretWord
while IFS='|' read -r port src want req; do
  [ "$port" = P ] && port=$PPORT || port=$PORT
  got=$(send "$port" "$src" "$req")
  case "$got" in "HTTP/1.1 $want"*) ;; *) fail "request ${req:0:50}: want $want, got '$got'" ;; esac
done <<CASES
N|127.0.0.1|404|GET /untrusted HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113.7\r\n\r\n
N|127.0.0.2|404|GET /trusted HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113.8\r\n\r\n
P|127.0.0.1|404|PROXY TCP4 198.51.100.4 127.0.0.1 5555 $PPORT\r\nGET /proxied HTTP/1.1\r\nHost: proxied.example\r\n\r\n
P|127.0.0.1|400|PROXY TCP6 2001:db8::1 ::1 5555 80\r\nGET /proxied6 HTTP/1.1\r\nHost: x\r\n\r\n
N|127.0.0.1|404|GET /auth HTTP/1.1\r\nHost: x\r\nAuthorization: Basic $(printf 'u:%s' "$SECRET" | base64)\r\nCookie: sid=$SECRET\r\n\r\n
N|127.0.0.1|404|GET http://user:$SECRET@x/abs HTTP/1.1\r\nHost: x\r\n\r\n
N|127.0.0.1|400|GET http://user:$SECRET@x/nohost HTTP/1.1\r\n\r\n
CASES

# Two requests on one keep-alive connection from the listed proxy: the client the first names
# holds for that request only.
statuses=$(python3 - "$PORT" <<'PY'
import re, socket, sys, time
s = socket.socket()
s.bind(("127.0.0.2", 0))
s.settimeout(5)
s.connect(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"GET /ka1 HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113.9\r\n\r\n")
time.sleep(0.3)  # after the first reply, or during it: either way the same connection
s.sendall(b"GET /ka2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
out = b""
try:
    while b := s.recv(65536):
        out += b
except socket.timeout:
    pass
# A status line follows the previous reply's body, which need not end a line.
print("\n".join(m.decode() for m in re.findall(rb"HTTP/1\.1 [0-9]{3}", out)))
PY
)
[ "$(printf '%s\n' "$statuses" | grep -c '^HTTP/1.1 404')" = 2 ] || fail "two requests on one connection: got '$statuses'"

# Three requests on one connection that began with a PROXY line, each sent after the previous
# reply (a refused or redirected request drops the bytes read behind it): each is redirected
# with the line's source port.
locations=$(python3 - "$PPORT" <<'PY'
import re, socket, sys, time
port = int(sys.argv[1])
s = socket.create_connection(("127.0.0.1", port), timeout=5)
req = b"GET /port HTTP/1.1\r\nHost: proxied.example\r\n\r\n"
out = b""
for n, first in enumerate([b"PROXY TCP4 198.51.100.4 127.0.0.1 5555 %d\r\n" % port, b"", b""]):
    s.sendall(first + req)
    deadline = time.time() + 5
    while out.count(b"</HTML>") <= n and time.time() < deadline:
        try:
            b = s.recv(65536)
        except socket.timeout:
            break
        if not b:
            break
        out += b
print("\n".join(m.decode() for m in re.findall(rb"Location: [^\r\n]*", out)))
PY
)
[ "$(printf '%s\n' "$locations" | grep -c '/seen-5555$')" = 3 ] ||
  fail "requests after the first on a PROXY connection lost its client port: '$locations'"

node_halt
log=$T/log/access.log
[ -s "$log" ] || fail "no access log: $(ls "$T/log")"
grep -q '^127\.0\.0\.1 GET /untrusted ' "$log" || fail "X-Forwarded-For of an unlisted peer changed the address: $(cat "$log")"
grep -q '^203\.0\.113\.8 GET /trusted ' "$log" || fail "X-Forwarded-For of a listed proxy not used: $(cat "$log")"
grep -q '^198\.51\.100\.4 GET /proxied ' "$log" || fail "PROXY TCP4 source not logged: $(cat "$log")"
grep -q '^203\.0\.113\.9 GET /ka1 ' "$log" || fail "X-Forwarded-For on a kept connection not used: $(cat "$log")"
grep -q '^127\.0\.0\.2 GET /ka2 ' "$log" || fail "a request naming no client took the previous request's: $(cat "$log")"
grep -q '/abs ' "$log" || fail "the absolute-URI request is not logged: $(cat "$log")"
B64=$(printf 'u:%s' "$SECRET" | base64)
leaks=$(grep -rlF -e "$SECRET" -e "$B64" "$T" --exclude-dir=config --exclude=orvane.m 2>/dev/null | grep -v '\.m$' || true)
[ -z "$leaks" ] || fail "a credential reached: $leaks"
node_check_clean
echo "PASS: $TEST_NAME"
