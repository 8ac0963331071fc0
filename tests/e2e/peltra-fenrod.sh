#!/usr/bin/env bash
# The web back end started by the remote administration daemon on a booted node, driven by the
# front-end double: web manager mode (220, 222) answers a batch with one JSON array; web admin
# mode (230, 232) answers node objects only; quit ends the back end after its answer.
TEST_NAME="peltra through fenrod"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

PELTRA=$B/admin/peltra/peltra
FENROD=$B/admin/rac/fenrod
[ -x "$PELTRA" ] && [ -x "$FENROD" ] || fail "peltra or fenrod is not built"
ln -sf "$PELTRA" "$T/bin/peltra"

node_config 2
node_boot -T
wait_until 20 '[ "$(kiv_pids | wc -l)" = 2 ]' || fail "handlers not registered"

printf 'webuser:Tr1cky-Pw\n' > "$T/config/fenrod.passwd"
chmod 600 "$T/config/fenrod.passwd"
RACPORT=$(free_port) || fail "no free port"
( cd "$T" && ORVANE_RAC_PORT=$RACPORT exec "$FENROD" -k -d > "$T/fenrod.out" 2>&1 < /dev/null ) &
FENROD_PID=$!
wait_until 10 'ss -ltnH "( sport = :$RACPORT )" | grep -q ":$RACPORT"' || fail "fenrod does not listen: $(cat "$T/fenrod.out")"

PYTHONPATH=$OV_SOURCE_DIR/tests/e2e/stubs python3 - "$RACPORT" <<'PY' || fail "web relays to the real back end"
import json, sys
from rac_frontend import Peer, text
port = int(sys.argv[1])
def check(c, what):
    if not c: sys.exit("FAIL " + what)

m_peer = Peer(port)
m_peer.send(220, b"Tr1cky-Pw\0", name=b"webuser", node=1)
m = m_peer.read(30)
check(m and m["msgtype"] == 1220, "1220 once peltra -x connects: %r" % m)
m_peer.send(222, b"ci -s; oi; @node1 ts -h\0")
m = m_peer.read(30)
check(m and m["msgtype"] == 1222, "222 answered: %r" % m)
j = json.loads(text(m))
check([p["command"] for p in j] == ["ci -s", "oi", "@node1 ts -h"], "one object per piece: %r" % j)
check(j[0]["node"][0]["data"]["kiv"] == [[0, 0, 0, 0], [1, 0, 0, 0], ["total", 0, 0, 0]], "ci -s rows: %r" % j[0])
check(j[1]["node"][0]["data"]["orvane"]["name"] == "node1", "oi: %r" % j[1])
check([k["name"] for k in j[2]["domain"]["node"][0]["kiv"]] == [0, 1] and j[2]["domain"]["name"] == "testdom",
      "ts under its domain: %r" % j[2])

# A trusted local peer registers as web admin without a credential.
a_peer = Peer(port)
a_peer.send(230, b"peltra -r\0", node=1)
m = a_peer.read(30)
check(m and m["msgtype"] == 1230, "1230 once peltra -r connects: %r" % m)
a_peer.send(232, b"ci -S\0")
m = a_peer.read(30)
check(m and m["msgtype"] == 1232, "232 answered: %r" % m)
o = json.loads("[" + text(m) + "]")
check(len(o) == 1 and o[0]["name"] == "node1" and o[0]["data"]["kiv"][-1][0] == "total", "node objects only: %r" % o)
a_peer.send(232, b"st -v x\"y\0")
m = a_peer.read(30)
json.loads("[" + text(m) + "]")
a_peer.send(232, b"q\0")
m = a_peer.read(30)
check(m and json.loads(text(m))["message"] == "peltra closed", "quit answered before the end: %r" % m)
m_peer.close()
a_peer.close()
PY
wait_until 10 '[ -z "$(own_pgrep "^peltra -[xr]")" ]' || fail "a back end is left after its peers left"
kill "$FENROD_PID"
wait_until 10 '! kill -0 $FENROD_PID 2>/dev/null' || fail "fenrod did not end"
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
