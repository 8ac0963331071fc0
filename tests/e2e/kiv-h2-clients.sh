#!/usr/bin/env bash
# HTTP/2 with real clients on a node with Http2Flag: curl by prior knowledge and over TLS with
# ALPN "h2", and an h2c upgrade of an HTTP/1.1 GET (our client; curl for the version it reports),
# fetch the same bytes as HTTP/1.1, and an answer of the reply cache carries the same fields over
# both; nghttp
# shows our SETTINGS (ids 1 to 6) and a 40,000-byte body as DATA 16384/16384/7232 with
# END_STREAM on the last; h2load runs 2000 requests over 4 connections with 8 streams each, in
# clear text and over TLS, without a failure.
TEST_NAME="HTTP/2 with real clients"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
for tool in curl nghttp h2load openssl; do command -v $tool > /dev/null || fail "$tool is not installed"; done

mkdir -p "$T/docs"
head -c 40000 /dev/urandom > "$T/docs/f40k.bin"
head -c 1048576 /dev/urandom > "$T/docs/big.bin"
# Past four chunks of the writer by a few bytes: the last chunk is one short frame.
head -c 1048581 /dev/urandom > "$T/docs/odd.bin"
echo "h2 index page" > "$T/docs/index.html"
# The reply cache stores no file changed within the last seconds.
touch -d "@$(($(date +%s) - 3600))" "$T/docs/index.html"
source "$OV_SOURCE_DIR/tests/e2e/lib/h2_node.bash"
h2_node_up

H=http://127.0.0.1:$PORT
S=https://127.0.0.1:$TLSPORT
C=(curl -s --max-time 20 --cacert "$P/node.pem")

# fetch WAY URL FILE: the body WAY (a curl option) gives must be FILE's bytes.
fetch() {
  "${C[@]}" "$1" "$2" -o "$T/got" || fail "$1 $2: curl failed"
  cmp -s "$T/got" "$3" || fail "$1 $2 differs: $(head -c 300 "$T/got")"
}
# The upgrade from HTTP/1.1 (h2c) by a client of our own: this curl takes at most 32 KiB of
# HTTP/2 after the 101 in one read, and the server may rightly send a whole stream window there,
# so curl fails now and then on the larger files whatever the server does. The body answering the
# upgraded GET on stream 1 must be the file's bytes.
cat > "$T/upgrade.py" <<'PY'
import socket, sys
sys.dont_write_bytecode = True  # nothing written into the source tree
port, lib, path, out = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
sys.path.insert(0, lib)
import h2.config, h2.connection, h2.events
from h2_client import body, ended, pump

c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
settings = c.initiate_upgrade_connection()
s = socket.create_connection(("127.0.0.1", port), timeout=10)
s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade, HTTP2-Settings\r\n"
          b"Upgrade: h2c\r\nHTTP2-Settings: " + settings + b"\r\n\r\n")
buf = b""
while b"\r\n\r\n" not in buf and len(buf) < 65536:
    chunk = s.recv(65536)
    if not chunk:
        sys.exit("closed before the 101")
    buf += chunk
head, _, rest = buf.partition(b"\r\n\r\n")
if not head.startswith(b"HTTP/1.1 101 "):
    sys.exit("no 101: %r" % head[:200])
s.sendall(c.data_to_send())
got = c.receive_data(rest) if rest else []
for e in got:
    if isinstance(e, h2.events.DataReceived):
        c.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
s.sendall(c.data_to_send())
got += pump(s, c, lambda ev: ended(1)(got + ev) or "closed" in ev, 20, ack=True)
if not ended(1)(got):
    sys.exit("stream 1 did not end")
open(out, "wb").write(body(got, 1))
PY
upgrade_fetch() {
  timeout 30 /usr/bin/python3 "$T/upgrade.py" "$PORT" "$OV_SOURCE_DIR/tests/e2e/lib" "$1" "$T/got" > "$T/upgrade.out" 2>&1 ||
    fail "h2c upgrade $1: $(tail -3 "$T/upgrade.out")"
  cmp -s "$T/got" "$2" || fail "h2c upgrade $1 differs: $(head -c 300 "$T/got")"
}
for f in index.html f40k.bin big.bin odd.bin; do
  fetch --http2-prior-knowledge "$H/$f" "$T/docs/$f"
  upgrade_fetch "/$f" "$T/docs/$f"
  fetch --http2 "$S/$f" "$T/docs/$f"
done
# An answer of the reply cache carries over HTTP/2 the fields it carries over HTTP/1.1, in the
# same order, plain and compressed (the lines made per answer, Date and Age, and the connection
# lines aside); Age shows it came from the cache.
fields() {  # WAY URL [curl options]: the header lines, names lower-cased, per-answer lines left out
  "${C[@]}" -o /dev/null -D - "$@" | tr -d '\r' | sed -n '2,$p' | grep -v '^$' |
    awk -F': ' '{ n = tolower($1); if (n != "date" && n != "age" && n != "connection" && n != "keep-alive") print n ": " substr($0, length($1) + 3) }'
}
for enc in identity gzip; do
  for i in 1 2; do "${C[@]}" -o /dev/null --http1.1 -H "Accept-Encoding: $enc" "$H/index.html"; done
  fields --http1.1 -H "Accept-Encoding: $enc" "$H/index.html" > "$T/h1.fields"
  for way in "--http2-prior-knowledge $H/index.html" "--http2 $S/index.html"; do
    # shellcheck disable=SC2086  # the way is an option and a URL
    "${C[@]}" -o /dev/null -D "$T/h2.head" -H "Accept-Encoding: $enc" $way
    grep -qi '^age: ' "$T/h2.head" || fail "$enc, $way: not answered from the cache: $(cat "$T/h2.head")"
    # shellcheck disable=SC2086
    fields -H "Accept-Encoding: $enc" $way > "$T/h2.fields"
    [ -s "$T/h1.fields" ] && cmp -s "$T/h1.fields" "$T/h2.fields" ||
      fail "$enc, $way: cached answer's fields differ: $(diff "$T/h1.fields" "$T/h2.fields" | head -10)"
  done
done
# Each way really spoke HTTP/2 (curl reports the version it used).
[ "$("${C[@]}" -o /dev/null -w '%{http_version}' --http2-prior-knowledge "$H/")" = 2 ] || fail "prior knowledge: not HTTP/2"
[ "$("${C[@]}" -o /dev/null -w '%{http_version}' --http2 "$H/")" = 2 ] || fail "h2c upgrade: not HTTP/2"
[ "$("${C[@]}" -o /dev/null -w '%{http_version}' --http2 "$S/")" = 2 ] || fail "ALPN: not HTTP/2"
# Requests one after another on one connection (over TLS: this curl does not reuse a
# prior-knowledge connection), and a missing file gets its 404 on its stream.
n=$("${C[@]}" --http2 "$S/index.html" "$S/index.html" "$S/index.html" | grep -c 'h2 index page')
[ "$n" = 3 ] || fail "three requests on one connection: $n pages"
[ "$("${C[@]}" -o /dev/null -w '%{http_code}' --http2-prior-knowledge "$H/none.html")" = 404 ] || fail "404 on a stream"

# Two streams in one read: the first is served, the second waits and is served after it.
timeout 20 nghttp -n --stat "$H/index.html" "$H/f40k.bin" > "$T/nghttp2.out" 2>&1 || fail "nghttp, two streams: $(tail -5 "$T/nghttp2.out")"
[ "$(grep -cE '^ *1[35] .* 200 ' "$T/nghttp2.out")" = 2 ] || fail "two streams on one connection: $(cat "$T/nghttp2.out")"
# nghttp: our SETTINGS with the six ids, the ACKs, and the framing of a 40,000-byte body.
timeout 20 nghttp -nv "$H/f40k.bin" > "$T/nghttp.out" 2>&1 || fail "nghttp failed: $(tail -5 "$T/nghttp.out")"
grep -q 'recv SETTINGS frame <length=36, flags=0x00, stream_id=0>' "$T/nghttp.out" || fail "no 36-byte SETTINGS"
for id in 1 2 3 4 5 6; do
  grep -q "^ *\[[A-Z_]*(0x0$id):" "$T/nghttp.out" || fail "SETTINGS without id $id"
done
grep -q 'recv SETTINGS frame <length=0, flags=0x01, stream_id=0>' "$T/nghttp.out" || fail "no ACK of the client's SETTINGS"
sizes=$(sed -n 's/.*recv DATA frame <length=\([0-9]*\), flags=\(0x0[01]\), stream_id=13>.*/\1\/\2/p' "$T/nghttp.out" | tr '\n' ' ')
[ "$sizes" = "16384/0x00 16384/0x00 7232/0x01 " ] || fail "40,000-byte body framed as: $sizes"

# Load: 2000 requests, 4 connections, 8 streams each.
for url in "$H/index.html" "$S/index.html"; do
  timeout 120 h2load -n 2000 -c 4 -m 8 "$url" > "$T/h2load.out" 2>&1 || fail "h2load $url: $(tail -5 "$T/h2load.out")"
  grep -q 'requests: 2000 total, 2000 started, 2000 done, 2000 succeeded, 0 failed' "$T/h2load.out" ||
    fail "h2load $url: $(grep requests: "$T/h2load.out")"
done
kill -0 "$(kiv_pids | head -1)" || fail "the handler died"
node_halt
echo "PASS: $TEST_NAME"
