#!/usr/bin/env bash
# AuthentName on a REVERSE_PROXY and on a REVERSE_PROXY_GROUP guards the route as a static area's
# is guarded: no credentials get 401 with the section's challenge (Basic or Digest), wrong ones,
# another scheme than the section's or an unknown user 401, none of them ever reaching the back
# end; good ones are served, over HTTP/1.1 and HTTP/2, bodies too (a chunked one reaches the back
# end whole after the check, a refused one never). A group's rotation moves once per request that
# passed the worker check, and a refused request leaves its connection free for a request of
# another kind.
TEST_NAME="reverse proxy routes behind AUTHENT sections"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"
command -v openssl > /dev/null || fail "openssl is not installed"
command -v nghttp > /dev/null || skip "nghttp is not installed"

upstream_start record_upstream.py
IFS=, read -r P0 P1 P2 <<< "$(free_ports 3)"
up() {
  python3 "$OV_SOURCE_DIR/tests/e2e/stubs/upstream.py" "$1" "$T/$2.log" "$2" &
  wait_until 50 "ss -ltn '( sport = :$1 )' | grep -q $1" || fail "back end $2 did not start"
}
up "$P0" solo
up "$P1" g0
up "$P2" g1
printf 'u:%s:\n' "$(openssl passwd -apr1 -salt abcdefgh pw)" > "$T/apr1.users"
printf 'u:dig:%s:\n' "$(printf 'u:dig:pw' | md5sum | cut -d' ' -f1)" > "$T/digest.users"

NODE_EXTRA='Http2Flag = Y,'
NODE_SECTIONS="*AUTHENT
bas         Type = \"Basic\",
            UserFile = \"$T/apr1.users\"

*AUTHENT
dig         Type = \"Digest\",
            UserFile = \"$T/digest.users\"

*REVERSE_PROXY_GROUP
grp         PathPrefix = \"/g/\",
            ServerPathPrefix = \"/\",
            AuthentName = \"bas\"

*REVERSE_PROXY
solo        PathPrefix = \"/s/\",
            ServerPathPrefix = \"/\",
            ServerAddress = \"127.0.0.1:$P0\",
            AuthentName = \"bas\"
dgs         PathPrefix = \"/d/\",
            ServerPathPrefix = \"/\",
            ServerAddress = \"127.0.0.1:$P0\",
            AuthentName = \"dig\"
rec         PathPrefix = \"/r/\",
            ServerPathPrefix = \"/\",
            ServerAddress = \"127.0.0.1:$UP\",
            AuthentName = \"bas\"
m0          ServerAddress = \"127.0.0.1:$P1\", ReverseProxyGroupName = grp
m1          ServerAddress = \"127.0.0.1:$P2\", ReverseProxyGroupName = grp"
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
HANDLER=$(kiv_pids)
echo "static file" > "$T/docs/s.txt"
head -c 100000 /dev/urandom > "$T/body"
URL=http://127.0.0.1:$PORT
code() { curl -s -o /dev/null -m 10 -w '%{http_code}' "$@"; }
upstream_requests() { cat "$T/solo.log" "$T/g0.log" "$T/g1.log" 2> /dev/null | wc -l; }

for path in /s/x /g/x; do
  before=$(upstream_requests)
  hdrs=$(curl -s -D - -o /dev/null -m 10 "$URL$path" | tr -d '\r')
  echo "$hdrs" | head -1 | grep -q ' 401 ' || fail "$path without credentials: $(echo "$hdrs" | head -1)"
  echo "$hdrs" | grep -qi '^WWW-Authenticate: Basic realm="bas"' || fail "$path: no challenge: $hdrs"
  [ "$(code -u u:wrong "$URL$path")" = 401 ] || fail "$path with a wrong password"
  [ "$(code -u nobody:pw "$URL$path")" = 401 ] || fail "$path with an unknown user"
  [ "$(code -H 'Authorization: Digest username="u"' "$URL$path")" = 401 ] || fail "$path with another scheme"
  [ "$(upstream_requests)" = "$before" ] || fail "$path: a refused request reached the back end"
  got=$(curl -s -m 10 -u u:pw -w ' %{http_code}' "$URL$path")
  [[ "$got" == *" 200" ]] || fail "$path with good credentials: $got"
  wait_until 20 "[ \"\$(upstream_requests)\" = $((before + 1)) ]" || fail "$path: the good request did not reach the back end"
done
[ "$(curl -s -m 10 -u u:pw "$URL/s/x")" = solo ] || fail "the server route's answer"
# A Digest section: its challenge, a good answer to it, a wrong password, and Basic refused.
curl -s -D - -o /dev/null -m 10 "$URL/d/x" | tr -d '\r' | grep -qi '^WWW-Authenticate: Digest realm="dig"' ||
  fail "no Digest challenge"
[ "$(curl -s -m 10 --digest -u u:pw "$URL/d/x")" = solo ] || fail "Digest with good credentials"
[ "$(code --digest -u u:wrong "$URL/d/x")" = 401 ] || fail "Digest with a wrong password"
[ "$(code -u u:pw "$URL/d/x")" = 401 ] || fail "Basic credentials to a Digest section"

# The rotation moves once per request, whether the credentials were checked or not.
got=""
for _ in 1 2 3 4; do got+="$(curl -s -m 10 -u u:pw "$URL/g/x") "; done
[ "$got" = "g0 g1 g0 g1 " ] || [ "$got" = "g1 g0 g1 g0 " ] || fail "rotation over two members behind authentication: $got"

# A refused request, then a static file on the same connection: served as the static file.
out=$(curl -s -m 10 -u u:wrong -w '%{http_code} ' "$URL/s/x" -o /dev/null "$URL/s.txt" -o "$T/s.out")
[ "$out" = "401 200 " ] && [ "$(cat "$T/s.out")" = "static file" ] || fail "after a refusal: $out $(cat "$T/s.out")"
out=$(curl -s -m 10 -w '%{http_code} ' "$URL/g/x" -o /dev/null "$URL/s.txt" -o "$T/s.out")
[ "$out" = "401 200 " ] && [ "$(cat "$T/s.out")" = "static file" ] || fail "after a challenge: $out $(cat "$T/s.out")"

# A body: with good credentials it reaches the back end whole, with a wrong password never.
[ "$(curl -s -m 10 -u u:pw --data-binary @"$T/body" "$URL/s/echo" | cmp - "$T/body" && echo same)" = same ] ||
  fail "a POST body behind authentication did not come back whole"
before=$(upstream_requests)
[ "$(code -u u:wrong --data-binary @"$T/body" "$URL/s/echo")" = 401 ] || fail "a POST with a wrong password"
[ "$(code --data-binary @"$T/body" "$URL/s/echo")" = 401 ] || fail "a POST without credentials"
[ "$(code -u u:wrong -H 'Transfer-Encoding: chunked' --data-binary @"$T/body" "$URL/s/echo")" = 401 ] ||
  fail "a chunked POST with a wrong password"
[ "$(upstream_requests)" = "$before" ] || fail "a refused POST reached the back end"
# A chunked body that waited for the credentials' check goes on whole, framed again.
[ "$(code -u u:pw -H 'Transfer-Encoding: chunked' --data-binary @"$T/body" "$URL/r/up")" = 200 ] ||
  fail "a chunked POST with good credentials"
wait_until 50 "[ -f '$ULOG.1' ]" || fail "the chunked POST never reached the back end"
python3 - "$ULOG.1" "$T/body" << 'PY' || fail "the chunked body upstream: $(head -c 300 "$ULOG.1" | cat -A)"
import sys
data, want = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
head, _, body = data.partition(b"\r\n\r\n")
got, i = b"", 0
while True:
    e = body.index(b"\r\n", i)
    size = int(body[i:e], 16)
    i = e + 2
    if size == 0:
        break
    got += body[i:i + size]
    i += size + 2
sys.exit(0 if got == want and body[i:] == b"\r\n" and b"Transfer-Encoding: chunked" in head else 1)
PY

# HTTP/2: the same rules on a stream.
out=$(timeout 30 nghttp -v "$URL/s/x" 2>&1)
echo "$out" | grep -q ':status: 401' || fail "HTTP/2 without credentials: $(echo "$out" | grep ':status')"
basic=$(printf 'u:pw' | base64)
out=$(timeout 30 nghttp -H "authorization: Basic $basic" "$URL/s/x" 2>&1)
[ "$out" = solo ] || fail "HTTP/2 with good credentials: $out"
# A body on a stream, with and without credentials; then a static file on the same connection.
out=$(timeout 30 nghttp -v -d "$T/body" -H "authorization: Basic $basic" "$URL/s/echo" "$URL/s.txt" 2>&1)
[ "$(echo "$out" | grep -c ':status: 200')" = 2 ] || fail "HTTP/2 POST with good credentials: $(echo "$out" | grep -E ':status|GOAWAY|RST')"
out=$(timeout 30 nghttp -v -d "$T/body" -H "authorization: Basic $(printf 'u:wrong' | base64)" "$URL/s/echo" 2>&1)
echo "$out" | grep -q ':status: 401' || fail "HTTP/2 POST with a wrong password: $(echo "$out" | grep -E ':status|GOAWAY|RST')"
echo "$out" | grep -q "recv GOAWAY" && fail "HTTP/2 POST with a wrong password ended the connection"
out=$(timeout 30 nghttp -v -d "$T/body" "$URL/s/echo" 2>&1)
echo "$out" | grep -q ':status: 401' || fail "HTTP/2 POST without credentials: $(echo "$out" | grep -E ':status|GOAWAY|RST')"
echo "$out" | grep -q "recv GOAWAY" && fail "HTTP/2 POST without credentials ended the connection: $(echo "$out" | grep -E "status|GOAWAY|RST|error")"
python3 - "$PORT" "$OV_E2E_HELPERS" << 'PY' || fail "HTTP/2: a stream after a refused one on the same connection"
import sys
sys.path.insert(0, sys.argv[2])
from h2_client import GET, connect, ended, pump
import h2.events
s, c = connect(int(sys.argv[1]))
wrong = [("authorization", "Basic dTp3cm9uZw==")]
good = [("authorization", "Basic dTpwdw==")]
for path, extra, want in (("/s/x", [], "401"), ("/s.txt", [], "200"), ("/s/x", wrong, "401"), ("/s.txt", [], "200"),
                          ("/g/x", good, "200"), ("/s/x", wrong, "401"), ("/s/x", good, "200")):
    sid = c.get_next_available_stream_id()
    c.send_headers(sid, GET(path) + extra, end_stream=True)
    s.sendall(c.data_to_send())
    ev = pump(s, c, ended(sid), 10)
    got = [dict(e.headers).get(":status") for e in ev if isinstance(e, h2.events.ResponseReceived) and e.stream_id == sid]
    if got != [want]:
        print(path, got, ev)
        sys.exit(1)
PY

[ "$(kiv_pids)" = "$HANDLER" ] || fail "the handler was restarted: $HANDLER, now $(kiv_pids)"
! mox_lines | grep -E -q 'AddressSanitizer|runtime error' || fail "a sanitizer report: $(mox_lines | grep -E -A5 'AddressSanitizer|runtime error' | head -20)"
node_halt
echo "PASS: $TEST_NAME"
