#!/usr/bin/env bash
# Back ends that register over CQP: proxy servers become routes chosen by their routing id as a
# whole query item (sid=2, not xsid=2 or sid=22); a push server's key in a WebSocket request's
# query makes the browser a push user (101), and the server's broadcasts reach one user id, a
# list of them, or every user of its key; a pre-service question admits or refuses a client; a
# closed link takes its route, its push users and the browsers awaiting its answer with it.
TEST_NAME="CQP routes and websocket push users"
source "$OV_SOURCE_DIR/tests/e2e/lib/zsv_env.bash"
# The system interpreter holds python3-websockets.
PY=/usr/bin/python3
$PY -c 'import websockets' 2> /dev/null || fail "python3-websockets is not installed"
CQP=$OV_SOURCE_DIR/tests/e2e/stubs/cqp_server.py

IFS=, read -r UP1 UP2 <<< "$(free_ports 2)"
$PY "$OV_SOURCE_DIR/tests/e2e/stubs/upstream.py" "$UP1" "$T/up1.log" one &
UPIDS=($!)
$PY "$OV_SOURCE_DIR/tests/e2e/stubs/upstream.py" "$UP2" "$T/up2.log" two &
UPIDS+=($!)
wait_until 20 "ss -ltn '( sport = :$UP1 )' | grep -q $UP1 && ss -ltn '( sport = :$UP2 )' | grep -q $UP2" ||
  fail "the upstream doubles did not start"

zsv_node '
*SVRGROUP
zsvg        SvrType = ZSV

*SERVER
alpha       SvgName = zsvg,
            MaxProc = 8'

# cqp NAME PAYLOAD: a CQP back end registered with the handler; its box is $T/NAME.box.
declare -A CQP_PID
cqp() {
  mkdir -p "$T/$1.box"
  $PY "$CQP" "$ZP" "$2" "$T/$1.box" > "$T/$1.out" 2>&1 &
  CQP_PID[$1]=$!
  wait_until 20 "grep -q '^registered' '$T/$1.out'" || fail "CQP server $1 not registered: $(cat "$T/$1.out")"
}
# push NAME TEXT: the push server NAME broadcasts TEXT ("ids;message").
n_push=0
push() {
  n_push=$((n_push + 1))
  printf '%s' "$2" > "$T/$1.box/.p$n_push" && mv "$T/$1.box/.p$n_push" "$T/$1.box/push-$n_push"
  wait_until 10 "grep -q '^pushed push-$n_push' '$T/$1.out'" || fail "push $2 not sent by $1"
}
get() { curl -s --max-time 5 -o /dev/null -w '%{http_code} ' -D - "http://127.0.0.1:$PORT$1"; }
body() { curl -s --max-time 5 "http://127.0.0.1:$PORT$1"; }

# ---- Routes by routing id ----
cqp one "path:/app,sid:1,port:$UP1,pingtime:10,regid:alpha,ip:127.0.0.1"
cqp two "path:/app,sid:2,port:$UP2,pingtime:10,regid:alpha,ip:127.0.0.1"
[ "$(body '/app/x?a=b&sid=2')" = two ] || fail "sid=2 as the last item did not reach server two"
[ "$(body '/app/x?sid=1&a=b')" = one ] || fail "sid=1 as the first item did not reach server one"
for q in 'xsid=2' 'sid=22' 'a=b'; do
  code=$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/app/x?$q")
  [ "$code" = 404 ] || fail "query $q took a CQP route (status $code)"
done
grep -q "GET /app/x" "$T/up2.log" || fail "the route's own path did not go upstream"
# connectionpool caps the connections over a route: with its one connection busy, 503. A link
# that closes while a request still runs over its route leaves that request to finish.
cqp lim "path:/lim,sid:3,port:$UP1,connectionpool:1,pingtime:10,regid:alpha,ip:127.0.0.1"
curl -s --max-time 4 -o /dev/null "http://127.0.0.1:$PORT/lim/stall?sid=3" &
STALL=$!
wait_until 10 "grep -q 'GET /lim/stall' '$T/up1.log'" || fail "the stalled request did not reach the upstream"
code=$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/lim/x?sid=3")
[ "$code" = 503 ] || fail "a route at its connectionpool took another request (status $code)"
kiv_lines | grep -q "KIV-00535\] Reached the maximum number(1) of server connections" || fail "KIV-00535 not logged"
kill "${CQP_PID[lim]}"
wait "$STALL"
code=$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/lim/x?sid=3")
[ "$code" = 404 ] || fail "the route of a closed link served a request after its last one (status $code)"

# ---- Push users ----
cqp pushy "path:/push,sid:p1,pushidkey:uid,pingtime:10,regid:alpha"
cqp pre "path:/pre,sid:q1,pushidkey:k,pingtime:10,regid:alpha,preservice:/check"
# Browsers: name=url pairs; each prints "ready NAME" on its 101, "NAME MESSAGE" per push,
# "refused NAME STATUS" when not upgraded, "closed NAME" when the handler ends it.
cat > "$T/browsers.py" << 'PY'
import asyncio, os, sys
import websockets

async def browser(name, url, done):
    try:
        async with websockets.connect(url, ping_interval=None, close_timeout=1) as ws:
            print("ready", name, flush=True)
            while not os.path.exists(done):
                try:
                    msg = await asyncio.wait_for(ws.recv(), 0.2)
                    print(name, msg, flush=True)
                except asyncio.TimeoutError:
                    pass
    except websockets.exceptions.InvalidHandshake as e:
        status = getattr(e, "status_code", None) or getattr(getattr(e, "response", None), "status_code", None)
        print("refused", name, status, flush=True)
    except websockets.exceptions.ConnectionClosed:
        print("closed", name, flush=True)

async def main():
    done = sys.argv[1]
    pairs = [a.split("=", 1) for a in sys.argv[2:]]
    await asyncio.wait_for(asyncio.gather(*(browser(n, u, done) for n, u in pairs)), 50)

asyncio.run(main())
PY
$PY "$T/browsers.py" "$T/browsers.done" \
  a1="ws://127.0.0.1:$PORT/push?uid=alice" a2="ws://127.0.0.1:$PORT/push?x=1&uid=alice" \
  b="ws://127.0.0.1:$PORT/push?uid=bob" u1="ws://127.0.0.1:$PORT/pre?k=u1" \
  u2="ws://127.0.0.1:$PORT/pre?k=u2&deny=1" > "$T/browsers.out" 2>&1 &
BROWSERS=$!
for n in a1 a2 b u1; do
  wait_until 20 "grep -q '^ready $n\$' '$T/browsers.out'" || fail "browser $n not upgraded: $(cat "$T/browsers.out")"
done
wait_until 10 "grep -q '^refused u2 401\$' '$T/browsers.out'" || fail "a refused pre-service did not answer 401: $(cat "$T/browsers.out")"
grep -q '^question .*"uri":"/check".*"query":"k=u1"' "$T/pre.out" || fail "the pre-service question: $(grep question "$T/pre.out")"
grep -q '^question .*"server":{"orvane":"[0-9]' "$T/pre.out" || fail "the pre-service question names no handler"

# seen NAME MESSAGE: the browser got it. unseen NAME MESSAGE: it did not, within a second.
seen() { wait_until 10 "grep -qx '$1 $2' '$T/browsers.out'" || fail "$1 did not get $2: $(cat "$T/browsers.out")"; }
unseen() { holds 1 "! grep -qx '$1 $2' '$T/browsers.out'" || fail "$1 got $2, meant for others"; }

push pushy "alice;hello-alice"
seen a1 hello-alice
seen a2 hello-alice
unseen b hello-alice
push pushy "bob,alice;to-list"
for n in a1 a2 b; do seen $n to-list; done
push pushy "aLL;to-all"
for n in a1 a2 b; do seen $n to-all; done
unseen u1 to-all
push pre "ALL;pre-all"
seen u1 pre-all
unseen a1 pre-all

# ---- Withdrawal ----
kill "${CQP_PID[two]}"
wait_until 10 "[ \"\$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' 'http://127.0.0.1:$PORT/app/x?sid=2')\" = 404 ]" ||
  fail "the route of a closed CQP link still serves requests"
[ "$(body '/app/x?sid=1')" = one ] || fail "the other route went with the closed link"
kill "${CQP_PID[pushy]}"
for n in a1 a2 b; do
  wait_until 10 "grep -q '^closed $n\$' '$T/browsers.out'" || fail "push user $n stayed open after its push server left"
done
holds 1 "! grep -q '^closed u1' '$T/browsers.out'" || fail "a user of another push server was closed"
touch "$T/browsers.done"
wait "$BROWSERS"

# A push server that closes while a browser waits for its pre-service answer: the browser's
# connection is closed, not left waiting.
cqp mute "path:/mute,sid:m1,pushidkey:mk,pingtime:10,regid:alpha,preservice:/check"
$PY "$T/browsers.py" "$T/waiter.done" h1="ws://127.0.0.1:$PORT/mute?mk=h1&hang=1" > "$T/waiter.out" 2>&1 &
WAITER=$!
wait_until 10 "grep -q '^question .*hang=1' '$T/mute.out'" || fail "the pre-service question did not reach the server"
holds 1 "[ ! -s '$T/waiter.out' ]" || fail "the browser did not wait for the answer: $(cat "$T/waiter.out")"
kill "${CQP_PID[mute]}"
wait_until 8 "grep -Eq '^(refused|closed) h1' '$T/waiter.out'" || fail "the browser still waits after its push server left"
grep -q '^ready h1' "$T/waiter.out" && fail "a browser was upgraded without its pre-service answer"
wait "$WAITER"

node_halt
stop_engines
kill "${UPIDS[@]}" "${CQP_PID[@]}" 2> /dev/null
wait "${UPIDS[@]}" "${CQP_PID[@]}" 2> /dev/null
grep -q "ERROR: AddressSanitizer\|runtime error" "$T"/*.out "$T"/log/* 2> /dev/null && fail "sanitizer report"
node_check_clean
echo "PASS: $TEST_NAME"
