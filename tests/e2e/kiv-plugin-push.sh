#!/usr/bin/env bash
# A WEBSOCKET plug-in's push clients: a WebSocket request naming the plug-in's UserKey in its
# query is answered 101 by the handler and becomes a push user; what the plug-in sends with
# SendWebsocketMsg reaches one user (every client sharing the id), a list, or ALL of them; a
# closed client is no user any more; a request without the key or without the upgrade is
# refused 400.
TEST_NAME="plug-in websocket push users"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
PY=/usr/bin/python3
$PY -c 'import websockets' 2> /dev/null || fail "python3-websockets is not installed"
PLUGIN_SO=$B/tests/unit/modules/plugin_push.so
[ -f "$PLUGIN_SO" ] || fail "the test plug-in is not built: $PLUGIN_SO"
BOX=$T/box
mkdir -p "$BOX"

NODE_SECTIONS="*PLUGIN
pushy       RealPathForKIV = \"$PLUGIN_SO\", Type = \"WEBSOCKET\", PathPrefix = \"/ws\",
            UserKey = \"uid\", ConfigPath = \"$BOX\""
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
kiv_lines | grep -q "KIV-00530\] Successfully loaded PLUGIN(pushy)" || fail "plug-in not loaded: $(kiv_lines | tail -5)"
URL="http://127.0.0.1:$PORT"

for q in 'ws?x=1' 'ws?xuid=7'; do
  code=$(curl -s -o /dev/null -w '%{http_code}' -H 'Connection: Upgrade' -H 'Upgrade: websocket' "$URL/$q")
  [ "$code" = 400 ] || fail "a push request without its key ($q) got $code"
done
code=$(curl -s -o /dev/null -w '%{http_code}' "$URL/ws?uid=7")
[ "$code" = 400 ] || fail "a push request without Upgrade got $code"

# Browsers as name=url pairs: "ready NAME" on the 101, "NAME MESSAGE" per push, "closed NAME".
$PY - "$T/browsers.done" a1="ws://127.0.0.1:$PORT/ws?uid=ann" a2="ws://127.0.0.1:$PORT/ws?q=1&uid=ann" \
  b="ws://127.0.0.1:$PORT/ws/room?uid=bo" > "$T/browsers.out" 2>&1 << 'PY' &
import asyncio, os, sys
import websockets

async def browser(name, url, done):
    try:
        async with websockets.connect(url, ping_interval=None, close_timeout=1) as ws:
            print("ready", name, flush=True)
            while not os.path.exists(done + "." + name) and not os.path.exists(done):
                try:
                    print(name, await asyncio.wait_for(ws.recv(), 0.2), flush=True)
                except asyncio.TimeoutError:
                    pass
    except websockets.exceptions.ConnectionClosed:
        print("closed", name, flush=True)

async def main():
    pairs = [a.split("=", 1) for a in sys.argv[2:]]
    await asyncio.wait_for(asyncio.gather(*(browser(n, u, sys.argv[1]) for n, u in pairs)), 50)

asyncio.run(main())
PY
BROWSERS=$!
for n in a1 a2 b; do
  wait_until 20 "grep -q '^ready $n\$' '$T/browsers.out'" || fail "browser $n not upgraded: $(cat "$T/browsers.out")"
done

n_push=0
push() {
  n_push=$((n_push + 1))
  printf '%s' "$1" > "$BOX/.p$n_push" && mv "$BOX/.p$n_push" "$BOX/push-$n_push"
  wait_until 10 "[ -e '$BOX/sent-$n_push' ]" || fail "the plug-in did not send $1"
}
seen() { wait_until 10 "grep -qx '$1 $2' '$T/browsers.out'" || fail "$1 did not get $2: $(cat "$T/browsers.out")"; }
unseen() { holds 1 "! grep -qx '$1 $2' '$T/browsers.out'" || fail "$1 got $2, meant for others"; }

push "ann;hi-ann"
seen a1 hi-ann
seen a2 hi-ann
unseen b hi-ann
push "bo,nobody;hi-list"
seen b hi-list
unseen a1 hi-list
push "all;hi-all"
for n in a1 a2 b; do seen $n hi-all; done

# a2 leaves: the next push to ann reaches a1 only.
touch "$T/browsers.done.a2"
wait_until 10 "[ \$(ss -Htn state established '( dport = :$PORT )' | wc -l) = 2 ]" || fail "a2's connection stayed open"
push "ann;after"
seen a1 after
unseen a2 after
touch "$T/browsers.done"
wait "$BROWSERS"

node_halt
grep -q "ERROR: AddressSanitizer\|runtime error" "$T"/*.out "$T"/log/* 2> /dev/null && fail "sanitizer report"
node_check_clean
echo "PASS: $TEST_NAME"
