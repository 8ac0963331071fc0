#!/usr/bin/env bash
# API gateway: a script-engine server process (a fake PYTHON process) answers every API request
# with a rerouting reply naming a group of three upstreams; successive requests go to them in
# the order 1, 2, 3, 1, each to the rerouted URI. With MinApiServerConnections 2, three
# requests at once to one upstream leave two idle connections to it and the third is closed. A
# group name over 31 characters, an entry over 96 characters, a bad port or an unknown host
# answer 500, and a server that refuses the connection passes the request on to the next one.
TEST_NAME="API-gateway groups and upstream pool"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"
SPR=$STUBS/stub_spr

IFS=, read -r UP1 UP2 UP3 UP4 DEAD <<< "$(free_ports 5)"
declare -a UPIDS
for n in 1 2 3 4; do
  port_var=UP$n
  python3 "$OV_SOURCE_DIR/tests/e2e/stubs/upstream.py" "${!port_var}" "$T/up$n.log" "up$n" &
  UPIDS+=($!)
done
for n in 1 2 3 4; do
  port_var=UP$n
  wait_until 50 "ss -ltn '( sport = :${!port_var} )' | grep -q ${!port_var}" || fail "upstream $n did not start"
done

NODE_EXTRA='ErrorLog = "errlog",'
NODE_SECTIONS="*LOGGING
errlog      FileName = \"$T/log/error.log\",
            Format = \"error\"

*APIGW
gw          MinApiServerConnections = 2

*SVRGROUP
pyg         SvrType = PYTHON

*SERVER
pys         SvgName = pyg,
            MaxProc = 1

*URI
apiu        URI = \"/api/\",
            SvrType = PYTHON,
            SvrName = pys"
node_config 1
node_start_one_kiv

# The fake script engine: every request is answered with the rerouting text in $T/reroute.txt.
reroute() { printf '%s' "$1" > "$T/reroute.txt"; }
reroute "orders@trio,127.0.0.1:$UP1,127.0.0.1:$UP2,127.0.0.1:$UP3@/svc/x?k=1@token"
timeout 120 "$SPR" "$T/path/kivd000" 0 0 --mox pys --pathdir "$T/path" --mode reroute --body-file "$T/reroute.txt" \
  --wait 110 > "$T/spr.out" 2>&1 &
FAKE=$!
wait_until 10 "grep -q '^reply' '$T/spr.out'" || fail "fake script engine not registered: $(cat "$T/spr.out")"
wait_until 10 '[ "$(peek spr 0 0 | cut -d" " -f1)" = 1 ]' || fail "script-engine slot not READY: $(peek spr 0 0)"

ask() { curl -s --max-time 10 "$URL$1" | tr -d '\r'; }
code() { curl -s --max-time 10 -o "$T/body" -w '%{http_code}' "$URL$1"; }
errlog() { cat "$T"/log/error*.log 2> /dev/null; }

# ---- Rotation over the group ----
got=
for i in 1 2 3 4; do got+="$(ask "/api/orders?q=$i") "; done
[ "$got" = "up1 up2 up3 up1 " ] || fail "four requests over three upstreams: '$got' ($(tail -5 "$T/spr.out"); $(errlog | tail -3))"
[ "$(grep -c '^rerouted' "$T/spr.out")" = 4 ] || fail "the script engine did not reroute each request: $(cat "$T/spr.out")"
grep -q " GET /svc/x?k=1&q=1 HTTP/1.1$" "$T/up1.log" || fail "the rerouted line did not reach upstream 1: $(cat "$T/up1.log")"
grep -q " GET /svc/x?k=1&q=2 HTTP/1.1$" "$T/up2.log" || fail "the rerouted line did not reach upstream 2: $(cat "$T/up2.log")"
# Upstream 1 served both of its requests over one pooled connection.
[ "$(cut -d' ' -f1 "$T/up1.log" | sort -u | wc -l)" = 1 ] || fail "upstream 1 saw more than one connection: $(cat "$T/up1.log")"

# A list that grows keeps the cursor: after 1 (the last request) comes 2, then the new 4.
reroute "orders@trio,127.0.0.1:$UP1,127.0.0.1:$UP2,127.0.0.1:$UP3,127.0.0.1:$UP4@/svc/x@token"
got=
for i in 1 2 3; do got+="$(ask /api/orders) "; done
[ "$got" = "up2 up3 up4 " ] || fail "the grown list: '$got' $(tail -5 "$T/spr.out") $(errlog | tail -3)"

# ---- A refused connection moves on to the next entry ----
reroute "orders@retry,127.0.0.1:$DEAD,127.0.0.1:$UP3@/svc/x@token"
[ "$(ask /api/orders)" = up3 ] || fail "a refused server was not passed over: $(errlog | tail -3)"

# ---- The pool keeps two idle connections per address ----
reroute "orders@solo,http://127.0.0.1:$UP4@/svc/slow@token"
before=$(wc -l < "$T/up4.log")
for i in 1 2 3; do curl -s --max-time 15 -o "$T/slow$i.out" "$URL/api/slow" & done
wait_until 15 '[ "$(cat "$T"/slow[123].out 2> /dev/null | tr -d "\r")" = up4up4up4 ]' ||
  fail "three slow requests: $(cat "$T"/slow*.out) $(errlog | tail -3) $(tail -5 "$T/spr.out")"
[ "$(tail -n +$((before + 1)) "$T/up4.log" | cut -d' ' -f1 | sort -u | wc -l)" = 3 ] ||
  fail "three requests at once did not use three connections: $(cat "$T/up4.log")"
idle() { ss -Htn state established "( dport = :$UP4 )" | wc -l; }
wait_until 10 '[ "$(idle)" = 2 ]' || fail "idle connections to the upstream: $(idle), want 2"
holds 2 '[ "$(idle)" = 2 ]' || fail "the two idle connections did not stay: $(idle)"
# The next request takes a pooled connection rather than a new one.
conns=$(cut -d' ' -f1 "$T/up4.log" | sort -u | wc -l)
[ "$(ask /api/slow)" = up4 ] || fail "request over a pooled connection"
[ "$(cut -d' ' -f1 "$T/up4.log" | sort -u | wc -l)" = "$conns" ] || fail "a pooled connection was not reused: $(cat "$T/up4.log")"

# ---- Bad rerouting texts answer 500 (their texts are checked by the unit tests) ----
long_group=$(printf 'g%.0s' {1..32})
long_entry="127.0.0.1:$UP1$(printf '0%.0s' {1..90})"
while IFS='|' read -r what text; do
  reroute "$text"
  c=$(code /api/bad)
  [ "$c" = 500 ] || fail "$what: status $c, want 500"
done << EOF
group name of 32 characters|orders@$long_group,127.0.0.1:$UP1@/x@t
entry of 100 characters|orders@longentry,$long_entry@/x@t
port 0|orders@zero,127.0.0.1:0@/x@t
no separators|just text
EOF
reroute "orders@trio,127.0.0.1:$UP1@/svc/x@token"
[ "$(ask /api/orders)" = up1 ] || fail "a good reroute after the bad ones"

kill "$FAKE"
wait "$FAKE" 2> /dev/null
for p in "${UPIDS[@]}"; do kill "$p" 2> /dev/null; done
node_down_kivs_ok
grep -q "ERROR: AddressSanitizer\|runtime error" "$T/kiv.out" && fail "sanitizer report: $(cat "$T/kiv.out")"
node_check_clean
echo "PASS: $TEST_NAME"
