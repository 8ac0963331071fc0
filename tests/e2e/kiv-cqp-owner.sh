#!/usr/bin/env bash
# Who may register a CQP route: a back end running as the node's user is registered; one run by
# another local user is refused (KIV-00903) and its path serves nothing, since a route would hand
# it the path's requests with their credentials. The engine port given as a port alone listens on
# the NODE's address only.
TEST_NAME="CQP registration by another local user"
source "$OV_SOURCE_DIR/tests/e2e/lib/zsv_env.bash"
PY=/usr/bin/python3
CQP=$OV_SOURCE_DIR/tests/e2e/stubs/cqp_server.py
if [ "$(id -u)" != 0 ] || ! command -v runuser > /dev/null || ! id nobody > /dev/null 2>&1; then
  echo "SKIP: $TEST_NAME: needs root and the user nobody to act as another local user"
  exit 77
fi

zsv_node '
*SVRGROUP
zsvg        SvrType = ZSV

*SERVER
alpha       SvgName = zsvg,
            MaxProc = 8'

listeners=$(ss -ltnH "( sport = :$ZP )" | awk '{print $4}')
[ "$listeners" = "127.0.0.1:$ZP" ] || fail "the engine port listens beyond the NODE's address: $listeners"

chmod 755 "$T"
UP=$(free_port) || fail "no free port for the routes' upstream"
mkdir -m 777 "$T/mine.box" "$T/other.box"
$PY "$CQP" "$ZP" "path:/mine,sid:m1,port:$UP,pingtime:10,regid:alpha,ip:127.0.0.1" "$T/mine.box" > "$T/mine.out" 2>&1 &
MINE=$!
wait_until 20 "grep -q '^registered' '$T/mine.out'" || fail "the node user's CQP server was not registered: $(cat "$T/mine.out")"

runuser -u nobody -- $PY "$CQP" "$ZP" "path:/other,sid:o1,port:$UP,pingtime:10,regid:alpha,ip:127.0.0.1" "$T/other.box" > "$T/other.out" 2>&1 &
OTHER=$!
wait_until 20 "kiv_lines | grep -q 'KIV-00903\] CQP registration refused from a process of another user. uid=$(id -u nobody) '" ||
  fail "another user's registration was not refused with KIV-00903: $(cat "$T/other.out")"
grep -q '^registered' "$T/other.out" && fail "another user's CQP server was registered"
code=$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/other/x?sid=o1")
[ "$code" = 404 ] || fail "another user's path took a request (status $code)"

kill "$MINE" "$OTHER" 2> /dev/null
wait "$MINE" "$OTHER" 2> /dev/null
node_halt
grep -q "ERROR: AddressSanitizer\|runtime error" "$T"/*.out "$T"/log/* 2> /dev/null && fail "sanitizer report"
node_check_clean
echo "PASS: $TEST_NAME"
