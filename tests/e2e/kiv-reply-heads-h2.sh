#!/usr/bin/env bash
# Reply heads the handler builds as records, over HTTP/1.1 and over HTTP/2 (prior knowledge) on
# one node: a directory listing (made on a worker thread), a plug-in's reply (its added fields
# among the handler's own), an ISAPI filter's own reply (its length counted when the filter is
# done) and a static file the gzip engine compressed (its head rewritten:
# no Content-Length of the plain file, Content-Encoding and Vary added). HTTP/1.1 gets each
# head's fields in their order with exact values; HTTP/2 gets the same fields in the same order
# with the same values, less those that only frame an HTTP/1 connection, and the same body.
TEST_NAME="reply heads built as records, HTTP/1.1 and HTTP/2"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
/usr/bin/python3 -c 'import h2' 2> /dev/null || skip "python3-h2 is not installed"
PLUGIN_SO=$B/tests/unit/modules/plugin_echo.so
[ -f "$PLUGIN_SO" ] || fail "the test plug-in is not built: $PLUGIN_SO"
FILTER=$B/tests/unit/modules/filter_e2e.so
[ -f "$FILTER" ] || fail "the test filter is not built: $FILTER"
install -m 755 "$FILTER" "$T/filter.so"

mkdir -p "$T/docs/list"
head -c 3000 /dev/zero > "$T/docs/list/big.bin"
: > "$T/docs/list/small.txt"
python3 -c 'import sys; sys.stdout.write("".join("line %d of text\n" % i for i in range(3000)))' > "$T/docs/page.html"

KIV_THREAD_EXTRA=", HtmlsCompression = \"text/html\", HtmlsCompressionMinSize = 200"
# No reply cache: the listing and the compressed file are to be made for every request.
# The filter answers a request for the reverse proxy that carries X-Deny with its own 403 (the
# request never reaches the back end, which is not there).
NOBODY=$(free_ports 1)
NODE_EXTRA='Http2Flag = Y, Options = "INDEX", CacheEntry = 0, Filter = "ef",'
NODE_SECTIONS="*PLUGIN
echo        RealPathForKIV = \"$PLUGIN_SO\", Type = \"APIGW\", PathPrefix = \"/p\"

*FILTER
ef          RealPath = \"$T/filter.so\"

*REVERSE_PROXY
app         PathPrefix = \"/app/\",
            ServerPathPrefix = \"/svc/\",
            ServerAddress = \"127.0.0.1:$NOBODY\""
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"

cat > "$T/heads.py" <<'PY'
import gzip, re, socket, sys
sys.dont_write_bytecode = True  # nothing written into the source tree
port, lib = int(sys.argv[1]), sys.argv[2]
sys.path.insert(0, lib)
import h2.events
from h2_client import GET, body, connect, ended, pump

DATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$")
HOP = {"connection", "keep-alive", "transfer-encoding"}
faults = []


def http1(path, extra=b""):
    """The status line, the fields (name, value) as sent, and the body (chunks joined)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + b"\r\n")
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = [tuple(l.split(": ", 1)) for l in lines[1:]]
    if any(n.lower() == "transfer-encoding" and v == "chunked" for n, v in fields):
        out = b""
        while True:
            size, _, rest = rest.partition(b"\r\n")
            n = int(size, 16)
            if n == 0:
                break
            out, rest = out + rest[:n], rest[n + 2:]
        rest = out
    return lines[0], fields, rest


def http2(path, extra=()):
    s, c = connect(port)
    c.send_headers(1, GET(path) + list(extra), end_stream=True)
    s.sendall(c.data_to_send())
    got = pump(s, c, ended(1), 10, ack=True)
    s.close()
    heads = [e.headers for e in got if isinstance(e, h2.events.ResponseReceived) and e.stream_id == 1]
    if not heads or not ended(1)(got):
        faults.append("%s over HTTP/2: no whole reply (%r)" % (path, got[:3]))
        return None, [], b""
    return heads[0][0][1], heads[0][1:], body(got, 1)


def check(path, status, names, values, same_body=True, h1extra=b"", h2extra=()):
    line, fields, b1 = http1(path, h1extra)
    if line != "HTTP/1.1 %d %s" % (status[0], status[1]):
        faults.append("%s: status line %r" % (path, line))
    # Whether the node names itself (a Server field after Date) is its configuration's business.
    shown = [n for n, _ in fields if n != "Server"]
    if shown != names:
        faults.append("%s: HTTP/1.1 fields %r, want %r" % (path, [n for n, _ in fields], names))
    got = dict(fields)
    for n, want in values.items():
        v = got.get(n)
        if want is DATE:
            if v is None or not DATE.match(v):
                faults.append("%s: %s %r" % (path, n, v))
        elif callable(want):
            if v is None or not want(v, b1):
                faults.append("%s: %s %r for a body of %d bytes" % (path, n, v, len(b1)))
        elif v != want:
            faults.append("%s: %s %r, want %r" % (path, n, v, want))
    st, f2, b2 = http2(path, h2extra)
    if st is None:
        return
    if st != str(status[0]):
        faults.append("%s over HTTP/2: :status %r" % (path, st))
    want2 = [(n.lower(), v) for n, v in fields if n.lower() not in HOP]
    if "content-length" not in [n.lower() for n in got] and "content-length" in dict(f2):
        # HTTP/2 may count a body HTTP/1.1 streamed in chunks.
        f2 = [(n, v) for n, v in f2 if n != "content-length"]
    if [n for n, _ in f2] != [n for n, _ in want2]:
        faults.append("%s over HTTP/2: fields %r, want %r" % (path, [n for n, _ in f2], [n for n, _ in want2]))
    for (n, v), (_, w) in zip(f2, want2):
        if n == "date":
            if not DATE.match(v):
                faults.append("%s over HTTP/2: date %r" % (path, v))
        elif n != "content-length" and v != w:
            faults.append("%s over HTTP/2: %s %r, HTTP/1.1 has %r" % (path, n, v, w))
    if dict(f2).get("content-length", str(len(b2))) != str(len(b2)):
        faults.append("%s over HTTP/2: content-length %r for %d bytes" % (path, dict(f2)["content-length"], len(b2)))
    if same_body and b1 != b2:
        faults.append("%s: HTTP/2 body (%d bytes) differs from HTTP/1.1's (%d)" % (path, len(b2), len(b1)))
    return b1


length = lambda v, b: v == str(len(b))
page = check("/list/?S=D", (200, "OK"), ["Date", "Connection", "Content-Type", "Content-Length"],
             {"Date": DATE, "Connection": "close", "Content-Type": "text/html", "Content-Length": length})
if page is not None and b"<TITLE>Index of /list/</TITLE>" not in page:
    faults.append("the listing's page: %r" % page[:200])
# The plug-in's reply names no connection state: the request's close ends the connection anyway.
check("/p/echo?a=1", (201, "Created"),
      ["Date", "X-Plugin", "Set-Cookie", "Content-Type", "Content-Length"],
      {"Date": DATE, "X-Plugin": "echo", "Set-Cookie": "k=v", "Content-Type": "text/plain",
       "Content-Length": length}, same_body=False)  # the body tells what the plug-in read of each request
refused = check("/app/secret", (403, "Forbidden"), ["Date", "Connection", "Content-Type", "Content-Length"],
             {"Date": DATE, "Connection": "close", "Content-Type": "text/plain", "Content-Length": length},
             h1extra=b"X-Deny: 1\r\n", h2extra=[("x-deny", "1")])
if refused is not None and refused != b"refused by filter\n":
    faults.append("the filter's reply: %r" % refused)
# The compressed file: its own fields first (as the static server makes them, whichever they are),
# then the engine's: no length of the plain file is left, and the gzip body decodes to the file.
line, fields, b1 = http1("/page.html", b"Accept-Encoding: gzip\r\n")
names = [n for n, _ in fields]
plain = open(sys.argv[3], "rb").read()
if line != "HTTP/1.1 200 OK" or names.count("Content-Encoding") != 1 or names.count("Vary") != 1:
    faults.append("/page.html compressed: %r %r" % (line, fields))
else:
    at = names.index("Content-Encoding")
    tail = names[at:]
    if tail not in (["Content-Encoding", "Vary", "Content-Length"], ["Content-Encoding", "Vary", "Transfer-Encoding"]):
        faults.append("/page.html compressed: the engine's fields %r" % tail)
    if [v for n, v in fields if n == "Content-Length"] not in ([], [str(len(b1))]):
        faults.append("/page.html compressed: a length %r for %d gzip bytes" % (fields, len(b1)))
    if gzip.decompress(b1) != plain:
        faults.append("/page.html compressed: the body does not decode to the file")
    st, f2, b2 = http2("/page.html", [("accept-encoding", "gzip")])
    want2 = [(n.lower(), v) for n, v in fields if n.lower() not in HOP and n.lower() != "content-length"]
    f2 = [(n, v) for n, v in f2 if n != "content-length"]
    if st != "200" or [n for n, _ in f2] != [n for n, _ in want2] or \
            any(n != "date" and v != w for (n, v), (_, w) in zip(f2, want2)):
        faults.append("/page.html compressed over HTTP/2: %r %r, want %r" % (st, f2, want2))
    elif gzip.decompress(b2) != plain:
        faults.append("/page.html compressed over HTTP/2: the body does not decode to the file")
for f in faults:
    print(f)
sys.exit(1 if faults else 0)
PY
timeout 60 /usr/bin/python3 "$T/heads.py" "$PORT" "$OV_SOURCE_DIR/tests/e2e/lib" "$T/docs/page.html" > "$T/heads.out" 2>&1 ||
  fail "reply heads: $(head -c 2000 "$T/heads.out")"
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
