#!/usr/bin/env bash
# A script's status no client can be given: a CGI "Status:" line outside 200-599 or not a number
# is a script error (500, the script's output dropped); a status outside 100-599 that a PHP
# engine module hands its server is written as 500 by the server; an NPH script's own status
# line outside 100-599 or malformed is a bad gateway (502, nothing of the script's output
# relayed). Over HTTP/1.1 the next
# request is served; over HTTP/2 the error comes on the stream and the same connection serves its
# next stream, never reset, never ended by GOAWAY.
TEST_NAME="script replies with a status outside 100-599"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"
/usr/bin/python3 -c 'import h2' 2> /dev/null || skip "python3-h2 is not installed"
TEFA=$B/tefa/tefa
MODULE=$B/tests/libsapi_double_v1.so
[ -x "$TEFA" ] || fail "tefa is not built"
[ -f "$MODULE" ] || fail "the engine module double is not built"
ln -sf "$TEFA" "$T/bin/tefa"

NODE_EXTRA='Http2Flag = Y, Logging = "access",'
CGI_SECTIONS="
*LOGGING
access      FileName = \"$T/log/access.log\",
            Format = \"%U %s\"

*SVRGROUP
sapigrp     SvrType = PHP,
            UseSAPI = Y,
            SapiModulePath = \"$MODULE\"

*SERVER
sapisvr     SvgName = sapigrp,
            MinProc = 1,
            MaxProc = 1

*URI
sapiu       URI = \"/sapi/\",
            SvrType = PHP,
            SvrName = sapisvr"
cgi_node
mkdir -p "$T/docs/sapi"
# The page, what it prints before its blank line, and the status every client must get.
CASES="/cgi-bin/st600.cgi Status:_600 500
/cgi-bin/st99.cgi Status:_99 500
/cgi-bin/st1000.cgi Status:_1000 500
/cgi-bin/stabc.cgi Status:_abc 500
/cgi-bin/nph-600.cgi HTTP/1.1_600_Odd 502
/cgi-bin/nph-099.cgi HTTP/1.1_099_Low 502
/cgi-bin/nph-99.cgi HTTP/1.1_99_Low 502
/cgi-bin/nph-1000.cgi HTTP/1.1_1000_High 502
/cgi-bin/nph-abc.cgi HTTP/1.1_abc_Odd 502
/cgi-bin/nph-2sp.cgi HTTP/1.1__200_OK 502
/cgi-bin/nph-cgi.cgi Content-Type:_text/plain 502
/cgi-bin/nph-ok.cgi HTTP/1.1_200_OK 200
/sapi/s600.php X-Double-Status:_600 500
/sapi/s99.php X-Double-Status:_99 500
/sapi/s1000.php X-Double-Status:_1000 500
/sapi/s200.php X-Double-Status:_200 200
/cgi-bin/ok.cgi Status:_200 200"
while read -r page first _; do
  case $page in
    /cgi-bin/*)
      cgi "${page#/cgi-bin/}" << SCRIPT
#!/bin/sh
printf '%s\r\nContent-Type: text/plain\r\n\r\nscript body\n' '${first//_/ }'
SCRIPT
      ;;
    *)
      printf '%s\nContent-Type: text/plain\n\nscript body\n' "${first//_/ }" > "$T/docs$page"
      chmod 755 "$T/docs$page"
      ;;
  esac
done <<< "$CASES"
# A bad status line written ahead of the rest of the script's output: the 502 goes out before
# the script ends, and the client, told to close, leaves before the script's last bytes.
cgi nph-late.cgi << 'SCRIPT'
#!/bin/sh
printf 'HTTP/1.1 600 Odd\r\nContent-Type: text/plain\r\n\r\n'
sleep 1
printf 'script body\n'
SCRIPT

node_boot
wait_until 20 '[ -n "$(own_pgrep "cravel .*-s cgisvr")" ]' || fail "stenk started no cravel"
wait_until 20 '[ -n "$(own_pgrep "tefa .*-s sapisvr")" ]' || fail "stenk started no tefa for the module"
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
HANDLER=$(kiv_pids)
U="http://127.0.0.1:$PORT"
wait_until 20 '[ "$(curl -s -o /dev/null -w "%{http_code}" "$U/sapi/s200.php")" = 200 ]' || fail "the module's page never 200"

# HTTP/1.1: the status, no script bytes behind a refused one, and the next request answered.
while read -r page _ want; do
  codes=$(curl -s -o "$T/body" -o /dev/null -m 10 -w '%{http_code} ' "$U$page" "$U/cgi-bin/ok.cgi")
  [ "$codes" = "$want 200 " ] || fail "HTTP/1.1 $page: want $want then 200, got $codes"
  if [ "$want" != 200 ] && [ "${page#/sapi/}" = "$page" ] && grep -q 'script body' "$T/body"; then
    fail "HTTP/1.1 $page: the script's body reached the client"
  fi
done <<< "$CASES"

# The client that left once its 502 was out was answered: its request is logged with that status.
code=$(curl -s -o "$T/body" -m 10 -w '%{http_code}' "$U/cgi-bin/nph-late.cgi")
[ "$code" = 502 ] || fail "HTTP/1.1 nph-late.cgi: want 502, got $code"
! grep -q 'script body' "$T/body" || fail "HTTP/1.1 nph-late.cgi: the script's body reached the client"
wait_until 10 'grep -q "^/cgi-bin/nph-late.cgi 502$" "$T/log/access.log" 2> /dev/null' ||
  fail "no access-log line for nph-late.cgi: $(cat "$T/log/access.log" 2> /dev/null)"

# HTTP/2: every case and a plain request after it on one connection.
python3 - "$PORT" "$OV_E2E_HELPERS" "$CASES" << 'PY' || fail "HTTP/2 replies with bad statuses"
import sys
sys.path.insert(0, sys.argv[2])
import h2.events
from h2_client import GET, connect
import h2_client

cases = [line.split() for line in sys.argv[3].splitlines() if line.strip()]
s, c = connect(int(sys.argv[1]))
def exchange(path):
    sid = c.get_next_available_stream_id()
    c.send_headers(sid, GET(path), end_stream=True)
    s.sendall(c.data_to_send())
    def done(ev):
        return any(isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset)) and e.stream_id == sid for e in ev) \
            or any(e == "closed" or isinstance(e, h2.events.ConnectionTerminated) for e in ev)
    events = h2_client.pump(s, c, done, 10)
    status = None
    for e in events:
        if e == "closed":
            sys.exit("%s: the connection was closed" % path)
        if isinstance(e, h2.events.ConnectionTerminated):
            sys.exit("%s: GOAWAY %r" % (path, e))
        if isinstance(e, h2.events.StreamReset) and e.stream_id == sid:
            sys.exit("%s: stream reset %r" % (path, e))
        if isinstance(e, h2.events.ResponseReceived) and e.stream_id == sid:
            status = dict(e.headers).get(":status")
    if not h2_client.ended(sid)(events):
        sys.exit("%s: the stream did not end" % path)
    return status, h2_client.body(events, sid)
for page, _, want in cases:
    got, data = exchange(page)
    if got != want:
        sys.exit("%s: want %s, got %r" % (page, want, got))
    if want != "200" and not page.startswith("/sapi/") and b"script body" in data:
        sys.exit("%s: the script's body reached the client" % page)
    got, _ = exchange("/cgi-bin/ok.cgi")
    if got != "200":
        sys.exit("the stream after %s: %r" % (page, got))
PY

mox_lines | grep -q 'KIV-00692' || fail "a refused status line left no log line"
# The access log tells the status the client got, never the script's.
wait_until 10 '[ "$(grep -c "^/cgi-bin/nph-600.cgi " "$T/log/access.log" 2> /dev/null)" = 2 ]' ||
  fail "no access-log lines for nph-600.cgi: $(cat "$T/log/access.log" 2> /dev/null)"
logged=$(grep '^/cgi-bin/nph-600.cgi ' "$T/log/access.log" | cut -d' ' -f2 | sort -u)
[ "$logged" = 502 ] || fail "the access log has nph-600.cgi as $logged"
# The script's last message came before the one script server took the next request: it logged
# nothing more, one line for the request.
late=$(grep -c '^/cgi-bin/nph-late.cgi ' "$T/log/access.log")
[ "$late" = 1 ] || fail "the access log has $late lines for nph-late.cgi"
[ "$(kiv_pids)" = "$HANDLER" ] || fail "the handler was restarted: $HANDLER, now $(kiv_pids)"
! mox_lines | grep -E -q 'AddressSanitizer|runtime error' || fail "a sanitizer report: $(mox_lines | grep -E -A5 'AddressSanitizer|runtime error' | head -20)"
node_halt
echo "PASS: $TEST_NAME"
