#!/usr/bin/env bash
# ISAPI filters of the handler judge a request bound for a reverse-proxy back end as any other:
# a header the filter adds at PREPROC_HEADERS reaches the back end, and a request the filter
# refuses at AUTHENTICATION gets the filter's own reply and never goes upstream.
TEST_NAME="reverse proxy ISAPI filter check"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

FILTER=$B/tests/unit/modules/filter_e2e.so
[ -f "$FILTER" ] || fail "the test filter is not built"
command -v curl > /dev/null || fail "curl is missing"
install -m 755 "$FILTER" "$T/filter.so"

# The back end: one line per request, "request line|X-Filter value".
UP=$(free_ports 1)
ULOG=$T/upstream.log
: > "$ULOG"
python3 - "$UP" "$ULOG" << 'PY' &
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer

class Back(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        with open(sys.argv[2], "a") as f:
            f.write("%s|%s\n" % (self.requestline, self.headers.get("X-Filter")))
        body = b"from the back end\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass

HTTPServer(("127.0.0.1", int(sys.argv[1])), Back).serve_forever()
PY
wait_until 10 "ss -ltn '( sport = :$UP )' | grep -q $UP" || fail "the back end did not start"

NODE_EXTRA="Filter = \"ef\","
NODE_SECTIONS="*FILTER
ef          RealPath = \"$T/filter.so\"

*REVERSE_PROXY
app         PathPrefix = \"/app/\",
            ServerPathPrefix = \"/svc/\",
            ServerAddress = \"127.0.0.1:$UP\""
node_config 1
node_boot
U="http://127.0.0.1:$PORT"

out=$(curl -s --max-time 10 "$U/app/page?x=1")
[ "$out" = "from the back end" ] || fail "the proxied request was not served: $out"
[ "$(cat "$ULOG")" = "GET /svc/page?x=1 HTTP/1.1|pre" ] ||
  fail "the filter's PREPROC_HEADERS header did not reach the back end: $(cat "$ULOG")"

code=$(curl -s -o "$T/body" -w '%{http_code}' --max-time 10 -H 'X-Deny: 1' "$U/app/secret")
[ "$code" = 403 ] || fail "AUTHENTICATION refusal of a proxied request: want 403, got $code: $(cat "$T/body")"
[ "$(cat "$T/body")" = "refused by filter" ] || fail "the filter's own reply was not sent: $(cat "$T/body")"
holds 1 "! grep -q secret '$ULOG'" || fail "a request the filter refused went to the back end: $(cat "$ULOG")"

# The connection stays usable after the filter's answer: a refused request, then a proxied one.
out=$(curl -s --max-time 10 -H 'X-Deny: 1' "$U/app/secret" -: "$U/app/again" 2>&1)
case $out in
  *"refused by filter"*"from the back end"*) ;;
  *) fail "a proxied request after a refused one on the same connection: $out" ;;
esac
node_halt
