#!/usr/bin/env bash
# The web-status documents on the ADMIN port with curl and jq: the whole page and its key order,
# the path grammar (404 for every path that names no document, 405 for another method), the node
# document, the distinct-address count of keep-alive clients from 127.0.0.1 and 127.0.0.2, the
# proxy rows after proxied requests, the CGI server's process rows and the per-server counters.
TEST_NAME="web status documents"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"
command -v curl > /dev/null || fail "curl is not installed"
command -v jq > /dev/null || fail "jq is not installed"

upstream_start
ADMP=$(free_ports 1) || fail "no free port"
NODE_EXTRA='ErrorLog = "errlog",'
CGI_SECTIONS="
*LOGGING
errlog      FileName = \"$T/log/error.log\",
            Format = \"error\"

*REVERSE_PROXY
up          PathPrefix = \"/p\",
            ServerPathPrefix = \"/svc\",
            ServerAddress = \"127.0.0.1:$UP\",
            MinPersistentServerConnections = 1,
            MaxPersistentServerConnections = 1,
            PersistentServerCheckUrl = \"/svc/ping\",
            PersistentServerCheckTime = 300,
            PersistentServerTimeout = 300

*ADMIN
adm1        Listen = \"127.0.0.1:$ADMP\",
            WebStatusPath = \"status\",
            AllowIp = \"127.0.0.1\""
cgi_node "" 1
printf 'ok\n' > "$T/docs/ok.txt"
cgi hello <<'CGI'
#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\nhello\n'
CGI
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$ADMP" | grep -q .' || fail "ADMIN port $ADMP not open"

# get PATH [CURL ARGS...]: prints the status; the body is in $T/body, the headers in $T/hdr.
get() {
  local p=$1
  shift
  curl -sS -o "$T/body" -D "$T/hdr" -w '%{http_code}' --max-time 10 "$@" "http://127.0.0.1:$ADMP/status$p" \
    2> "$T/curl.err"
}
# doc PATH JQ: the jq view of the document at PATH, which must come with 200.
doc() {
  local code
  code=$(get "$1")
  [ "$code" = 200 ] || fail "GET /status$1: want 200, got $code: $(cat "$T/body" "$T/curl.err")"
  jq -c "$2" "$T/body" || fail "GET /status$1 is not JSON: $(cat "$T/body")"
}
expect_code() {  # expect_code WANT PATH [CURL ARGS...]
  local want=$1 got
  shift
  got=$(get "$@")
  [ "$got" = "$want" ] || fail "GET /status$1: want $want, got $got: $(cat "$T/body")"
}

# The whole page: name, then data with its six members in order.
[ "$(doc "" 'keys_unsorted')" = '["name","data"]' ] || fail "envelope keys: $(cat "$T/body")"
[ "$(jq -c '.data | keys_unsorted' "$T/body")" = \
  '["basicInfo","clientInfo","serverInfo","serviceInfo","proxyInfo","threadInfo"]' ] ||
  fail "whole page members: $(cat "$T/body")"
[ "$(jq -r .name "$T/body")" = node1 ] || fail "envelope name: $(cat "$T/body")"
grep -qi '^Content-Type: application/json' "$T/hdr" || fail "no JSON content type: $(cat "$T/hdr")"
[ "$(jq -c '.data.basicInfo.orvaneInfo | keys_unsorted' "$T/body")" = '["connectTime","startTime","activeTime"]' ] ||
  fail "basic information: $(cat "$T/body")"
jq -e '.data.basicInfo.orvaneInfo.startTime | test("^[0-9]{4}-[1-9][0-9]?-[1-9][0-9]? [0-9]{1,2}:[0-9]{1,2}:[0-9]{1,2}$")' \
  "$T/body" > /dev/null || fail "start time form: $(cat "$T/body")"
[ "$(jq -c '.data.threadInfo | keys_unsorted' "$T/body")" = '["summaryThreadInfo","detailThreadInfo"]' ] ||
  fail "thread information: $(cat "$T/body")"

# The grammar's answers.
# Every path that names no document is a missing page: 404, never 405, 500 or a 200 error body.
for missing in /stat /stat/nothing /STAT /foo /x /stat/thread /stat/thread/x; do
  expect_code 404 "$missing"
done
expect_code 405 "" -X POST --data-binary '{}'
[ "$(doc /orvaneinfo '.data | keys_unsorted')" = '["orvaneInfo"]' ] || fail "orvaneinfo: $(cat "$T/body")"
[ "$(doc /nodeconfig/extra '.data.node.name')" = '"node1"' ] || fail "node document: $(cat "$T/body")"
[ "$(jq -c '.data.node | keys_unsorted | [.[0], .[1], .[-1]]' "$T/body")" = '["name","nodename","http2flag"]' ] ||
  fail "node document keys: $(jq -c '.data.node | keys_unsorted' "$T/body")"
[ "$(jq -c '.data.node.listen' "$T/body")" = "[\"127.0.0.1:$PORT\"]" ] || fail "listen: $(cat "$T/body")"
jq -e '.data.node.sendbuffersize > 0 and .data.node.ipcrecvbuffersize > 0' "$T/body" > /dev/null ||
  fail "buffer sizes left at 0 show no probed size: $(cat "$T/body")"

# Thread rows: the access-log thread, two workers, no sendfile thread.
[ "$(doc /stat/thread/T '.data.kiv[0] | [.name, .status, [.kivthread[] | .[0:4]]]')" = \
  '[0,"RDY",[[0,"ACCESSLOG","RDY",1],[1,"WORKER","RDY",2],[2,"SENDFILE","NRDY",0]]]' ] ||
  fail "thread summary: $(cat "$T/body")"
[ "$(doc /stat/thread/t '[.data.kiv[0].kivthread[] | .[2]] | unique')" = '["RDY"]' ] ||
  fail "thread detail: $(cat "$T/body")"
[ "$(jq '.data.kiv[0].kivthread | length' "$T/body")" -ge 2 ] || fail "thread detail rows: $(cat "$T/body")"

# Keep-alive clients: three from 127.0.0.1 and one from 127.0.0.2 hold their connections.
clients() { doc /cliinfo '.data.kiv'; }
base=$(clients | jq '.[0][1]')
python3 - "$PORT" "$T/held" <<'PY' &
import os, socket, sys, time
port, flag = int(sys.argv[1]), sys.argv[2]
held = []
for src in ["127.0.0.1"] * 3 + ["127.0.0.2"]:
    s = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(src, 0))
    s.sendall(b"GET /ok.txt HTTP/1.1\r\nHost: t\r\n\r\n")
    data = b""
    while not data.endswith(b"ok\n"):
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("connection from %s closed" % src)
        data += chunk
    held.append(s)
open(flag, "w").close()
for _ in range(600):
    if not os.path.exists(flag):
        break
    time.sleep(0.1)
PY
HOLDER=$!
wait_until 20 '[ -e "$T/held" ]' || fail "keep-alive clients did not get their replies"
got=$(clients)
[ "$(jq '.[0][1]' <<< "$got")" = $((base + 4)) ] || fail "connections: before $base, now $got"
[ "$(jq -c '[.[0][0], .[0][2]]' <<< "$got")" = '[0,2]' ] || fail "distinct addresses: $got"
[ "$(jq -c '.[1] | [.[0], .[2]]' <<< "$got")" = '["total",2]' ] || fail "total row: $got"
[ "$(doc "" '.data.clientInfo | keys_unsorted')" = '["maxuser","CurrentClient"]' ] || fail "clientInfo"
[ "$(jq -c '.data.clientInfo' "$T/body")" = '{"maxuser":16,"CurrentClient":2}' ] ||
  fail "clientInfo: $(jq -c '.data.clientInfo' "$T/body")"
rm -f "$T/held"
wait "$HOLDER"

# Proxied requests: the proxy, in no group, has its connection and its address in the rows.
for i in 1 2 3; do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/p/x$i")" = 200 ] || fail "proxied request $i"
done
rows=$(doc /stat/rproxyg '.data.reverseproxygroup')
[ "$(jq -c '.[0] | [.[0], .[1], .[2], .[3], .[8]]' <<< "$rows")" = "[0,-1,\" \",\"up\",\"127.0.0.1:$UP\"]" ] ||
  fail "group rows: $rows"
[ "$(jq -c '.[0] | [.[4], .[7]]' <<< "$rows")" = '[3,1]' ] || fail "processed count and pooled connection: $rows"
rows=$(doc /stat/rproxy '.data.kiv[0].reverseproxy')
[ "$(jq -c '.[0] | [.[0], .[1], (.[9] | type)]' <<< "$rows")" = '[0,"up","boolean"]' ] || fail "proxy rows: $rows"
[ "$(doc "" '.data.proxyInfo.reverseproxy[0] | keys_unsorted')" = \
  '["kiv","rpgi","rpgName","rproxyName","processCount","queueCount","avg","connectionCount"]' ] ||
  fail "proxyInfo: $(jq -c .data.proxyInfo "$T/body")"

# The CGI server: its process rows, its counters and the whole page's server objects.
[ "$(curl -s "http://127.0.0.1:$PORT/cgi-bin/hello")" = hello ] || fail "CGI request"
rows=$(doc /stat/spr '.data.kiv[0]')
[ "$(jq -c 'keys_unsorted' <<< "$rows")" = '["name","pid","status","process"]' ] || fail "spr handler: $rows"
[ "$(jq '.pid' <<< "$rows")" = "$(kiv_pids | head -1)" ] || fail "handler pid: $rows"
[ "$(jq -c '.process[0] | [.[0], .[1], (. | length)]' <<< "$rows")" = '["cgisvr","cgigrp",16]' ] ||
  fail "process rows: $rows"
wait_until 10 '[ "$(doc /svrinfo ".data.server[0][11]")" -ge 1 ]' || fail "server requests: $(cat "$T/body")"
[ "$(jq -c '.data.server[0][0:3]' "$T/body")" = '[0,"cgisvr",0]' ] || fail "server rows: $(cat "$T/body")"
[ "$(doc "" '.data.serverInfo.server[0] | keys_unsorted')" = \
  '["kiv","svrname","status","reqs","processCount","queueCount","maxproc"]' ] ||
  fail "serverInfo: $(jq -c .data.serverInfo "$T/body")"
[ "$(doc /stat/svc '.data.kiv[0] | keys_unsorted')" = '["name","status","service"]' ] ||
  fail "service document: $(cat "$T/body")"
echo "ok: $TEST_NAME"
