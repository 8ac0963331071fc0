#!/usr/bin/env bash
# A request whose back end never answers is timed out on its own TimeOut (the virtual host's, else
# the node's), over HTTP/1 and HTTP/2, on the node's port and on a virtual host without a TimeOut
# of its own: the client sweep must not wait for a later deadline another connection set, such
# as the InitialConnectionTimeout of a connection that has sent nothing yet.
TEST_NAME="a request waiting on a stalled back end times out on TimeOut"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

upstream_start
P2=$(free_port) || fail "no free port"

# Pooled upstream connections: no connect, and so no connect deadline, comes with a request.
proxy() {
  printf '*REVERSE_PROXY\n%s PathPrefix = "/p", ServerPathPrefix = "/svc", ServerAddress = "127.0.0.1:%s",
    MinPersistentServerConnections = 1, MaxPersistentServerConnections = 4, ConnectTimeout = 0,
    PersistentServerCheckUrl = "/svc/ping", PersistentServerCheckTime = 300, PersistentServerTimeout = 300%s\n\n' \
    "$1" "$UP" "$2"
}
NODE_EXTRA='TimeOut = 2, CliChkIntval = 1, InitialConnectionTimeout = 30, Http2Flag = Y,'
NODE_SECTIONS="*VHOST
vh          HostName = \"vh.test\",
            Listen = \"127.0.0.1:$P2\"

$(proxy nodeup '')
$(proxy vhup ', VhostName = "vh"')"
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
VH="--resolve vh.test:$P2:127.0.0.1 http://vh.test:$P2"
wait_until 20 "[ \"\$(curl -s http://127.0.0.1:$PORT/p/a)\" = ok ]" || fail "the node's proxy never answered"
# shellcheck disable=SC2086 # the resolve option and the URL, split on purpose
wait_until 20 "[ \"\$(curl -s $VH/p/a)\" = ok ]" || fail "the virtual host's proxy never answered"

# A connection that sends nothing holds the sweep's next deadline at its InitialConnectionTimeout,
# about 30 seconds away, once the deadlines of the requests above have passed.
exec 3<> "/dev/tcp/127.0.0.1/$PORT" || fail "no idle connection"
sleep 3

# Each row: a request for the stalled path gets its error within TimeOut, the sweep's second and
# slack for a loaded machine; waiting for the idle connection's deadline took some 25 seconds more.
while read -r what proto base; do
  # shellcheck disable=SC2086 # the base's resolve option and URL, split on purpose
  out=$(curl -s -o /dev/null -m 20 -w '%{http_code} %{time_total}' "--$proto" $base/p/stall)
  code=${out%% *}
  secs=${out#* }
  [ "$code" -ge 500 ] 2> /dev/null || fail "$what $proto: the stalled request got no error reply: '$out'"
  [ "${secs%%.*}" -lt 8 ] || fail "$what $proto: answered after ${secs}s, not on TimeOut (2s)"
done << TABLE
node-port        http1.1                 http://127.0.0.1:$PORT
node-port        http2-prior-knowledge   http://127.0.0.1:$PORT
vhost-no-TimeOut http1.1                 $VH
vhost-no-TimeOut http2-prior-knowledge   $VH
TABLE
exec 3<&-

node_halt
echo "PASS: $TEST_NAME"
