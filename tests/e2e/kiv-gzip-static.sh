#!/usr/bin/env bash
# Static files compressed with gzip for clients that accept it (gzip named with a quality above 0,
# or "*"; never gzip;q=0 or a token that merely contains "gzip"), with Vary: Accept-Encoding: a
# file read in one piece gets a Content-Length of the gzip bytes, a larger one goes out chunked
# (four-hex-digit size lines, a last chunk "00"), and every body decodes to the file (gunzip and python's gzip check the CRC
# and length). HTTP/1.0, ranges, small files, other types and clients that did not ask get the
# file as it is, also on a connection that had a compressed reply just before. HEAD gets the
# header lines of the GET (the compressed form's length or framing included) and no body.
TEST_NAME="static files are gzip-compressed for clients that accept it"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"
command -v gunzip > /dev/null || fail "gunzip is not installed"

READBUF=65536
KIV_THREAD_EXTRA=", ReadBufSize = $READBUF, HtmlsCompression = \"text/html\", HtmlsCompressionMinSize = 200"
# No response cache: once a file has settled, a plain copy in it would answer clients that accept
# gzip, and these checks are about what the compressor makes.
NODE_EXTRA='CacheEntry = 0, Logging = "acc",'
NODE_SECTIONS="*LOGGING
acc         FileName = \"$T/log/access.log\",
            Format = \"%>s %b %r\""
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
URL="http://127.0.0.1:$PORT"

# Text that compresses, with enough variety that deflate fills several pieces.
python3 - "$T/docs" <<'PY'
import random, sys
random.seed(7)
words = ["alpha", "beta", "gamma", "delta", "<p>", "</p>", "orvane", "static"]
def text(n):
    out = []
    size = 0
    while size < n:
        w = random.choice(words) + str(random.randrange(100000)) + " "
        out.append(w)
        size += len(w)
    return "".join(out)[:n]
for name, n in [("page.html", 1000), ("big.html", 400000), ("small.html", 100), ("plain.txt", 5000)]:
    open(f"{sys.argv[1]}/{name}", "w").write(text(n))
PY
: > "$T/docs/empty.html"

gz() { curl -s -H 'Accept-Encoding: gzip' "$@"; }

# Whole bodies decode to the file.
for f in page.html big.html; do
  gz "$URL/$f" | gunzip | cmp - "$T/docs/$f" || fail "gunzip of $f differs from the file"
done

# One piece: Content-Length of the gzip bytes, no chunking, the fixed gzip header bytes.
gz -D "$T/h1" -o "$T/b1" "$URL/page.html"
tr -d '\r' < "$T/h1" > "$T/h1n"
grep -qx 'Content-Encoding: gzip' "$T/h1n" || fail "page.html: no Content-Encoding: $(cat "$T/h1n")"
grep -qi '^Transfer-Encoding' "$T/h1n" && fail "page.html: chunked although it fits one piece"
grep -qx 'Vary: Accept-Encoding' "$T/h1n" || fail "page.html: compressed without Vary: Accept-Encoding"
[ "$(grep -c '^Content-Length:' "$T/h1n")" = 1 ] || fail "page.html: Content-Length lines: $(cat "$T/h1n")"
[ "$(grep '^Content-Length:' "$T/h1n" | cut -d' ' -f2)" = "$(wc -c < "$T/b1")" ] ||
  fail "page.html: Content-Length is not the gzip length"
[ "$(head -c 10 "$T/b1" | od -An -tx1 | tr -d ' \n')" = 1f8b0800000000000003 ] ||
  fail "page.html: gzip header bytes $(head -c 10 "$T/b1" | od -An -tx1)"

# Streamed: raw bytes read off the socket, framing checked strictly.
framing=$(python3 - "$PORT" "$T/docs/big.html" <<'PY'
import gzip, re, socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(b"GET /big.html HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n")
raw = b""
while True:
    b = s.recv(65536)
    if not b:
        break
    raw += b
head, _, body = raw.partition(b"\r\n\r\n")
lines = head.decode().split("\r\n")
if "Transfer-Encoding: chunked" not in lines or "Content-Encoding: gzip" not in lines or "Vary: Accept-Encoding" not in lines:
    print("header", lines); sys.exit()
if any(l.lower().startswith("content-length") for l in lines):
    print("content-length kept"); sys.exit()
data, p = b"", 0
while True:
    eol = body.index(b"\r\n", p)
    size = body[p:eol]
    if size == b"00":
        if body[eol:] != b"\r\n\r\n":
            print("after last chunk", body[eol:][:20]); sys.exit()
        break
    if not re.fullmatch(rb"[0-9a-f]{4}", size):
        print("size line", size); sys.exit()
    n = int(size, 16)
    data += body[eol + 2:eol + 2 + n]
    if body[eol + 2 + n:eol + 4 + n] != b"\r\n":
        print("chunk end"); sys.exit()
    p = eol + 4 + n
print("ok" if gzip.decompress(data) == open(sys.argv[2], "rb").read() else "body differs")
PY
)
[ "$framing" = ok ] || fail "big.html chunked gzip framing: $framing"

# A quality above zero, any case, or "*" still asks for gzip.
for ae in 'gzip;q=0.5' 'GZIP' 'br, *;q=0.1'; do
  curl -s -H "Accept-Encoding: $ae" -D "$T/hq" -o "$T/bq" "$URL/page.html"
  grep -qi '^Content-Encoding: gzip' "$T/hq" || fail "Accept-Encoding '$ae' did not get gzip: $(cat "$T/hq")"
  gunzip < "$T/bq" | cmp -s - "$T/docs/page.html" || fail "Accept-Encoding '$ae': body is not gzip of the file"
done

# Replies that stay plain: status, encoding and the exact file body.
while IFS='|' read -r name args path code; do
  # shellcheck disable=SC2086
  curl -s $args -D "$T/hp" -o "$T/bp" "$URL/$path"
  got=$(head -1 "$T/hp" | cut -d' ' -f2)
  [ "$got" = "$code" ] || fail "$name: status $got"
  grep -qi '^Content-Encoding' "$T/hp" && fail "$name: compressed: $(cat "$T/hp")"
  if [ "$code" = 200 ]; then cmp -s "$T/bp" "$T/docs/$path" || fail "$name: body differs"; fi
done <<'CASES'
HTTP/1.0 client|-0 -H Accept-Encoding:gzip|big.html|200
range|-r 0-9 -H Accept-Encoding:gzip|page.html|206
below HtmlsCompressionMinSize|-H Accept-Encoding:gzip|small.html|200
type not listed|-H Accept-Encoding:gzip|plain.txt|200
no gzip offered|-H Accept-Encoding:deflate|page.html|200
gzip refused with q=0|-H Accept-Encoding:gzip;q=0,deflate|page.html|200
gzip inside another token|-H Accept-Encoding:nogzip|page.html|200
every coding but gzip|-H Accept-Encoding:gzip;q=0,*|page.html|200
no Accept-Encoding||page.html|200
empty file|-H Accept-Encoding:gzip|empty.html|200
CASES

# HEAD carries the header lines the GET with the same request lines carries (a compressed one
# included: its gzip Content-Length, or its chunked framing) and not one byte of body: with
# Connection: close, nothing follows the header before the node closes.
head_vs_get() {
  python3 - "$PORT" "$@" <<'PY'
import os, socket, sys
port, path, ae, proto, want, docs = int(sys.argv[1]), *sys.argv[2:]
FIELDS = ("content-length", "content-encoding", "vary", "transfer-encoding", "content-type")
def exchange(method):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    r = f"{method} /{path} {proto}\r\nHost: x\r\nConnection: close\r\n"
    if ae:
        r += f"Accept-Encoding: {ae}\r\n"
    s.sendall((r + "\r\n").encode())
    data = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        data += b
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = sorted((n.strip().lower(), v.strip()) for n, _, v in (l.partition(":") for l in lines[1:])
                    if n.strip().lower() in FIELDS)
    return lines[0], fields, body
get_status, get_fields, _ = exchange("GET")
status, fields, body = exchange("HEAD")
named = dict(fields)
if status != get_status or fields != get_fields:
    print("HEAD", status, fields, "GET", get_status, get_fields)
elif body:
    print(f"HEAD sent {len(body)} body bytes")
elif want == "gzip" and (named.get("content-encoding") != "gzip" or named.get("vary") != "Accept-Encoding"):
    print("not compressed", fields)
elif want == "plain" and ("content-encoding" in named or
                          named.get("content-length") != str(os.path.getsize(f"{docs}/{path}"))):
    print("not the plain file's header", fields)
else:
    print("ok")
PY
}
while IFS='|' read -r name path ae proto want; do
  got=$(head_vs_get "$path" "$ae" "$proto" "$want" "$T/docs")
  [ "$got" = ok ] || fail "HEAD, $name: $got"
done <<'CASES'
one piece, gzip Content-Length|page.html|gzip|HTTP/1.1|gzip
streamed, chunked gzip|big.html|gzip|HTTP/1.1|gzip
gzip with a quality|page.html|deflate, gzip;q=0.5|HTTP/1.1|gzip
no Accept-Encoding|page.html||HTTP/1.1|plain
no Accept-Encoding, streamed size|big.html||HTTP/1.1|plain
gzip refused with q=0|page.html|gzip;q=0|HTTP/1.1|plain
HTTP/1.0 client|big.html|gzip|HTTP/1.0|plain
below HtmlsCompressionMinSize|small.html|gzip|HTTP/1.1|plain
CASES

# One connection: HEADs of a streamed and of a one-piece compressed reply, then a GET that reads
# the body behind them.
curl -s -w '%{num_connects}\n' -I -H 'Accept-Encoding: gzip' -o "$T/k0" "$URL/big.html" \
  --next -w '%{num_connects}\n' -I -H 'Accept-Encoding: gzip' -o "$T/k0" "$URL/page.html" \
  --next -w '%{num_connects}\n' -H 'Accept-Encoding: gzip' -o "$T/k1" "$URL/page.html" > "$T/conns"
[ "$(awk '{n += $1} END {print n}' "$T/conns")" = 1 ] || fail "HEAD then GET: not one connection"
gunzip < "$T/k1" | cmp -s - "$T/docs/page.html" || fail "HEAD then GET: the GET's body is not gzip of the file"

# One connection: compressed, then a request that did not offer gzip gets the plain file.
curl -s -w '%{num_connects}\n' -H 'Accept-Encoding: gzip' -o "$T/k1" "$URL/big.html" \
  --next -w '%{num_connects}\n' -o "$T/k2" "$URL/big.html" > "$T/conns"
[ "$(awk '{n += $1} END {print n}' "$T/conns")" = 1 ] || fail "keep-alive: the two requests did not share one connection"
gunzip < "$T/k1" | cmp -s - "$T/docs/big.html" || fail "keep-alive: first reply not gzip of the file"
cmp -s "$T/k2" "$T/docs/big.html" || fail "keep-alive: second reply is not the plain file (compression state kept)"

node_halt
