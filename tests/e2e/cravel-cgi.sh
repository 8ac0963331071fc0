#!/usr/bin/env bash
# CGI programs through a booted node: curl asks the handler, the handler hands the request to
# cravel, cravel runs the program (no shell) and its output becomes the reply: chunked on
# HTTP/1.1, closed on HTTP/1.0, headers only for HEAD, Status and Location honoured, bytes past
# Content-Length never sent, a POST body echoed byte-exact, Proxy never exported.
TEST_NAME="CGI programs through a booted node"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"

cgi_node

cgi env.cgi <<'EOF'
#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\n'
env
EOF
cgi status.cgi <<'EOF'
#!/bin/sh
printf 'Status: 404\r\nContent-Type: text/plain\r\n\r\ngone\n'
EOF
cgi other.cgi <<'EOF'
#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\nfrom other\n'
EOF
cgi local.cgi <<'EOF'
#!/bin/sh
printf 'Location: /cgi-bin/other.cgi\r\n\r\n'
EOF
cgi five.cgi <<'EOF'
#!/bin/sh
printf 'Content-Length: 5\r\n\r\n0123456789'
EOF
cgi echo.py <<'EOF'
#!/usr/bin/env python3
import os, sys
data = sys.stdin.buffer.read(int(os.environ.get('CONTENT_LENGTH', '0')))
sys.stdout.buffer.write(b'Content-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n' % len(data))
sys.stdout.buffer.write(data)
EOF
cgi args.cgi <<'EOF'
#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\n'
for a in "$@"; do echo "[$a]"; done
EOF

node_boot
script_server_ready cgisvr
U="http://127.0.0.1:$PORT"

out=$(curl -s -D "$T/h1" "$U/cgi-bin/env.cgi/extra?x=1") || fail "GET env.cgi failed"
grep -qi '^transfer-encoding: chunked' "$T/h1" || fail "HTTP/1.1 reply without chunking: $(cat "$T/h1")"
for v in PATH_INFO=/extra QUERY_STRING=x=1 SCRIPT_NAME=/cgi-bin/env.cgi GATEWAY_INTERFACE=CGI/1.1; do
  grep -qx "$v" <<< "$out" || fail "environment lacks $v: $out"
done
grep -q '^SERVER_SOFTWARE=Orvane/[0-9]*\.[0-9]*\.[0-9]*$' <<< "$out" || fail "SERVER_SOFTWARE: $out"
out=$(curl -s -H 'Proxy: http://evil.example:1' "$U/cgi-bin/env.cgi")
grep -q '^HTTP_PROXY=' <<< "$out" && fail "Proxy exported as HTTP_PROXY"

curl -s --http1.0 -D "$T/h2" -o /dev/null "$U/cgi-bin/env.cgi" || fail "HTTP/1.0 GET failed"
grep -qi 'chunked' "$T/h2" && fail "HTTP/1.0 reply chunked"
grep -qi '^connection: close' "$T/h2" || fail "HTTP/1.0 reply not closed: $(cat "$T/h2")"

head=$(curl -s -I "$U/cgi-bin/env.cgi")
grep -qi '^content-type: text/plain' <<< "$head" || fail "HEAD lacks the header: $head"
grep -q 'PATH=' <<< "$head" && fail "HEAD carried a body"

[ "$(curl -s -o /dev/null -w '%{http_code}' "$U/cgi-bin/status.cgi")" = 404 ] || fail "Status: 404 not honoured"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$U/cgi-bin/missing.cgi")" = 404 ] || fail "missing program not 404"
local_out=$(curl -s -w ' %{http_code}' "$U/cgi-bin/local.cgi")
[ "$local_out" = "from other
 200" ] || fail "local redirect not served inside the server: $local_out"

# Content-Length 5 then 10 bytes on one keep-alive connection: 5 bytes, then the next request.
two=$(curl -s "$U/cgi-bin/five.cgi" "$U/cgi-bin/five.cgi")
[ "$two" = 0123401234 ] || fail "bytes past Content-Length reached the client: $two"

head -c 1048576 /dev/urandom > "$T/big"
curl -s --data-binary @"$T/big" -H 'Content-Type: application/octet-stream' -o "$T/big.back" "$U/cgi-bin/echo.py" ||
  fail "POST failed"
cmp -s "$T/big" "$T/big.back" || fail "1 MB POST not echoed byte-exact"

out=$(curl -s "$U/cgi-bin/args.cgi?a+b%20c")
[ "$out" = "[a]
[b]
[c]" ] || fail "query a+b%20c did not give three arguments: $out"
out=$(curl -s "$U/cgi-bin/args.cgi?a%26b")
[ "$out" = '[a\&b]' ] || fail "query a%26b did not give a\\&b: $out"

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
