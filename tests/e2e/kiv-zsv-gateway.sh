#!/usr/bin/env bash
# File-gateway URIs: a pre-processing step reaches its engine service as a POST carrying a JSON
# document (service, original URI and method) over OZP version 1 and 2, and the file the service
# names is served from the upload storage; a main-processing step carries the request body in
# the document and the service's answer reaches the client as it came, and a body too large to
# go in one piece is refused with 413 rather than sent on unwrapped.
TEST_NAME="file-gateway steps through Java engines"
source "$OV_SOURCE_DIR/tests/e2e/lib/zsv_env.bash"
export PLEXO_SPACE_STORAGE=$T/store
mkdir -p "$PLEXO_SPACE_STORAGE"
echo "stored file for the gateway" > "$PLEXO_SPACE_STORAGE/doc.txt"
zsv_node '
*SVRGROUP
zsvg        SvrType = ZSV

*SERVER
zone        SvgName = zsvg,
            MaxProc = 2
ztwo        SvgName = zsvg,
            MaxProc = 2
zmain       SvgName = zsvg,
            MaxProc = 2

*URI
gpre        URI = "/gw/",
            SvrType = ZSV,
            SvrName = zone,
            UsePOSvc = Y,
            PreProcKey = "prefind"
gpre2       URI = "/gw2/",
            SvrType = ZSV,
            SvrName = ztwo,
            UsePOSvc = Y,
            PreProcKey = "prefind2"
gmain       URI = "/main/",
            SvrType = ZSV,
            SvrName = zmain,
            UsePOSvc = Y,
            MainProc = Y'

answer='{"dto": {"path": "/doc.txt"}}'
engine e1 --proto 1 --server zone --id gw-1 --record "$T/e1" --answer "$answer"
engine e2 --proto 2 --server ztwo --id gw-2 --record "$T/e2" --answer "$answer"
engine e3 --proto 1 --server zmain --id gw-3 --record "$T/e3" --answer "main done"
wait_until 20 'grep -q "^registered" "$T/e1.out" && grep -q "^registered" "$T/e2.out" && grep -q "^registered" "$T/e3.out"' ||
  fail "engines not registered: $(cat "$T/e1.out" "$T/e2.out" "$T/e3.out")"
URL=http://127.0.0.1:$PORT

# Pre-processing over version 1: the service names the file, the handler serves it.
got=$(curl -s --max-time 10 "$URL/gw/report?x=1")
[ "$got" = "stored file for the gateway" ] || fail "pre-processing (v1) answer: '$got' $(tail -5 "$T"/log/* 2> /dev/null)"
rec=$(tr '\t\n' '  ' < "$T/e1.1")
grep -q '0004MPOST' <<< "$rec" || fail "the step is not a POST: $rec"
grep -Eq '"service": +"prefind"' <<< "$rec" || fail "service name: $rec"
grep -Eq '"origin_uri": +"/gw/report"' <<< "$rec" || fail "original URI: $rec"
grep -Eq '"origin_method": +"GET"' <<< "$rec" || fail "original method: $rec"
grep -q '"path"\|"body"' <<< "$rec" && fail "a pre-processing step carries no path or body: $rec"

# The same over version 2: the JSON goes out as application/json.
got=$(curl -s --max-time 10 "$URL/gw2/report")
[ "$got" = "stored file for the gateway" ] || fail "pre-processing (v2) answer: '$got'"
grep -q 'application/json' "$T/e2.1" || fail "v2 step without its JSON content type"
grep -Eq '"service":[[:space:]]+"prefind2"' "$T/e2.1" || fail "v2 service name: $(tr '\t\n' '  ' < "$T/e2.1")"

# Main processing: the document carries the body; the answer goes to the client unchanged.
got=$(curl -s --max-time 10 -H 'Accept-Encoding: gzip' --data-binary 'a=b&c=d' "$URL/main/run")
[ "$got" = "main done" ] || fail "main processing answer: '$got'"
rec=$(tr '\t\n' '  ' < "$T/e3.1")
grep -Eq '"service": +"gmain"' <<< "$rec" || fail "main step's service: $rec"
grep -Eq '"body": +"a=b&c=d"' <<< "$rec" || fail "main step's body: $rec"
grep -Eq '"origin_method": +"POST"' <<< "$rec" || fail "main step's method: $rec"

# A main-step body too large for one packet goes to the engine in pieces, which its document
# cannot carry: 413, the connection closes, and the engine gets nothing more.
head -c 1500000 /dev/zero | tr '\0' 'z' > "$T/big.body"
code=$(curl -s --max-time 20 -o /dev/null -w '%{http_code}' --data-binary @"$T/big.body" "$URL/main/big")
[ "$code" = 413 ] || fail "a streamed main-step body: $code"
[ ! -e "$T/e3.2" ] || fail "the engine got a streamed main-step request: $(head -c 300 "$T/e3.2" | tr '\t\n' '  ')"
# A client that sends its whole body before it reads gets the 413 without a reset on the way:
# clients that stop at a failed send (curl among them) would otherwise never see the answer.
got=$(python3 - "$PORT" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
body = b"z" * 1500000
s.sendall(b"POST /main/big HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body))
try:
    s.sendall(body)
    s.shutdown(socket.SHUT_WR)
except OSError as e:
    print("send:", e)
reply = b""
try:
    while chunk := s.recv(65536):
        reply += chunk
except OSError as e:
    print("recv:", e)
print(reply.split(b"\r\n", 1)[0].decode(errors="replace"))
PY
)
[ "$got" = "HTTP/1.1 413 Request Entity Too Large" ] || fail "a whole body sent before reading: $got"
[ ! -e "$T/e3.2" ] || fail "the engine got the whole-body request"
got=$(curl -s --max-time 10 --data-binary 'x=1' "$URL/main/again")
[ "$got" = "main done" ] || fail "main processing after a refused body: '$got'"

node_halt
stop_engines
grep -q "ERROR: AddressSanitizer\|runtime error" "$T"/*.out "$T"/log/* 2> /dev/null && fail "sanitizer report"
node_check_clean
echo "PASS: $TEST_NAME"
