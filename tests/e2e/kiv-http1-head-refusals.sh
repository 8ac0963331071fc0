#!/usr/bin/env bash
# Request heads built to be read one way here and another way by a back end or a proxy in front:
# request lines with a wrapped, padded or lower-case version or a fourth word, control bytes in
# the target or a field, a field without a name or with a name that is no token, an indented
# first header line, Transfer-Encoding that is not a lone final "chunked", a Content-Length
# ending in NUL, two Host fields or a Host that is no host, more field names than a request
# carries. Each is refused with its status and coded error-log record, and the
# connection closes although KeepAliveErrorStatusCode lists the status, so that nothing behind
# the refused head is read as a request. A refused Host never reaches a redirect's Location.
TEST_NAME="HTTP/1 request heads that could be read two ways are refused"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"

NODE_EXTRA='ErrorLog = "errlog", KeepAliveErrorStatusCode = "400,404,501,505",'
NODE_SECTIONS="*LOGGING
errlog      FileName = \"$T/log/error.log\",
            Format = \"error\""
mkdir -p "$T/docs/dir"
echo "index" > "$T/docs/dir/index.html"
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"

# exchange BYTES: everything the node sends back for BYTES on one connection, "<closed>" last
# when it closed the connection.
exchange() { python3 "$OV_SOURCE_DIR/tests/e2e/lib/raw_exchange.py" --timeout 4 "$PORT" "$1"; }

while IFS='|' read -r want code req; do
  out=$(exchange "$req")
  first=${out%%$'\r'*}
  [ "${first:0:12}" = "HTTP/1.1 $want" ] || fail "${req:0:60}: want $want, got '${first:0:60}'"
  [[ $out == *"<closed>" ]] || fail "${req:0:60}: the connection stayed open after $want"
  # Whatever follows the refused head is never answered as a request of its own.
  [ "$(grep -c '^HTTP/1.1 ' <<< "$out")" = 1 ] || fail "${req:0:60}: more than one reply: $out"
  [ -n "$code" ] && echo "$code" >> "$T/codes"
done <<'CASES'
400|ERR-000103|GET / HTTP/1.1junk\r\nHost: x\r\n\r\n
400|ERR-000103|GET / HTTP/1.4294967297\r\nHost: x\r\n\r\n
400|ERR-000103|GET / HTTP/1.1 x\r\nHost: x\r\n\r\n
505|ERR-00014|GET / HTTP/3.0\r\nHost: x\r\n\r\n
400|ERR-000103|GET / http/1.1\r\nHost: x\r\n\r\n
400|ERR-00176|GET / HTTP/1.1\r\nHost: x\r\n: v\r\n\r\n
400|ERR-00177|GET / HTTP/1.1\r\nHost: x\r\na(b: v\r\n\r\n
400|ERR-00177|GET / HTTP/1.1\r\nHost: x\r\na"b: v\r\n\r\n
400|ERR-00177|GET / HTTP/1.1\r\nHost: x\r\nX-\xc3\xa9: v\r\n\r\n
400|ERR-00177|POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nTransfer-Encoding/x: chunked\r\n\r\nGET /dir/ HTTP/1.1\r\nHost: x\r\n\r\n
400|ERR-000103|GET /dir\rx HTTP/1.1\r\nHost: x\r\n\r\n
400|ERR-00172|POST / HTTP/1.1\r\n Transfer-Encoding: chunked\r\nHost: x\r\n\r\n0\r\n\r\nGET /dir/ HTTP/1.1\r\nHost: x\r\n\r\n
400|ERR-00173|GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n
400|ERR-00173|POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\x0b\r\n\r\n0\r\n\r\nGET /dir/ HTTP/1.1\r\nHost: x\r\n\r\n
400|ERR-00173|POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\x00\r\n\r\n0\r\n\r\n
400|ERR-00173|POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\x00\r\n\r\nabc
400|ERR-00171|POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n
400|ERR-00171|POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /dir/ HTTP/1.1\r\nHost: x\r\n\r\n
400|ERR-00171|POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n
501|ERR-00084|POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n
400|ERR-00115|GET /dir HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n
400|ERR-00115|GET /dir HTTP/1.1\r\nHost: evil.example/x\r\n\r\n
400|ERR-00115|GET /dir HTTP/1.1\r\nHost: a b\r\n\r\n
CASES

# Field counts (LimitRequestFields 100): 61 names are more than a request packet carries and are
# refused like fields beyond the limit; 93 fields where one name repeats are served.
many=""
for i in $(seq 0 60); do many+="X-H$i: v\r\n"; done
out=$(exchange "GET /dir/ HTTP/1.1\r\nHost: x\r\n$many\r\n")
[ "${out:0:12}" = "HTTP/1.1 400" ] || fail "61 field names: want 400, got '${out:0:40}'"
echo ERR-00053 >> "$T/codes"
many=""
for i in $(seq 0 40); do many+="X-H$i: v\r\n"; done
for i in $(seq 0 50); do many+="X-Dup: $i\r\n"; done
out=$(exchange "GET /dir/ HTTP/1.1\r\nHost: x\r\n$many\r\n")
[ "${out:0:12}" = "HTTP/1.1 200" ] || fail "93 fields, 42 names: want 200, got '${out:0:40}'"

# The same node still serves what is well formed: a redirect for the directory names the Host,
# keep-alive holds across two requests, and a chunked body is read.
loc=$(curl -s -D - -o /dev/null --max-time 10 -H 'Host: h.example' "http://127.0.0.1:$PORT/dir" | tr -d '\r' | grep '^Location: ')
[[ $loc =~ ^Location:\ (http://h\.example(:[0-9]+)?)?/dir/$ ]] || fail "directory redirect: '$loc'"
# Field names of every token mark, and those clients send every day, are served.
out=$(exchange "GET /dir/ HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113.5\r\nAccept-Encoding: gzip\r\nX_Under: 1\r\n!#\$%&'*+-.^_\`|~: v\r\nConnection: close\r\n\r\n")
[ "${out:0:12}" = "HTTP/1.1 200" ] || fail "token-mark and everyday field names: want 200, got '${out:0:40}'"
two=$(exchange 'GET /dir/ HTTP/1.1\r\nHost: x\r\n\r\nGET /dir/ HTTP/1.1\r\nHost: x\r\n\r\n')
[ "$(grep -c '^HTTP/1.1 200' <<< "$two")" = 2 ] || fail "two good requests on one connection: $two"
[[ $two == *"<closed>" ]] && fail "a good request closed the connection: $two"
# A later minor version of HTTP/1 is served as HTTP/1.1, keep-alive included.
two=$(exchange 'GET /dir/ HTTP/1.2\r\nHost: x\r\n\r\nGET /dir/ HTTP/1.9\r\nHost: x\r\n\r\n')
[ "$(grep -c '^HTTP/1.1 200' <<< "$two")" = 2 ] || fail "HTTP/1.2 and HTTP/1.9 requests: want two 200s, got $two"
got=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H 'Transfer-Encoding: chunked' --data-binary x \
  "http://127.0.0.1:$PORT/dir/nothing")
[ "$got" = 404 ] || fail "a chunked request for a missing file: want 404, got $got"

node_halt
# The manager buffers error-log records; they are on disk once it has stopped.
# shellcheck disable=SC2013 # log codes are plain words
for code in $(sort -u "$T/codes"); do
  grep -q "\[$code\]" "$T"/log/error*.log 2>/dev/null ||
    fail "no $code in the error log: $(cat "$T"/log/error*.log 2>/dev/null | tail -5)"
done
node_check_clean
echo "PASS: $TEST_NAME"
