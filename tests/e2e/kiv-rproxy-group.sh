#!/usr/bin/env bash
# A group of three back ends: requests rotate over the members, a stopped member is skipped (the
# request that met it is served by the next one), a restarted member returns after the failback
# probe, and with every member stopped the request gets 503 ERR-00143. A second group with an
# LBBackup member uses the backup only while its member is down and returns to the member once
# FailbackCheckTime has passed.
TEST_NAME="reverse proxy group scheduling"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

IFS=, read -r P0 P1 P2 <<< "$(free_ports 3)"
PORTS=("$P0" "$P1" "$P2")
UPIDS=()
# up N: back end N (named bN) on its port, answering with its name.
up() {
  python3 "$OV_SOURCE_DIR/tests/e2e/stubs/upstream.py" "${PORTS[$1]}" "$T/b$1.log" "b$1" &
  UPIDS[$1]=$!
  wait_until 10 "ss -ltn '( sport = :${PORTS[$1]} )' | grep -q ${PORTS[$1]}" || fail "back end b$1 did not start"
}
# down N: back end N stopped, and the node's pooled connections to it seen closed.
down() {
  kill "${UPIDS[$1]}"
  wait "${UPIDS[$1]}" 2> /dev/null
  wait_until 10 "! ss -tn '( dport = :${PORTS[$1]} )' | grep -q ESTAB" || fail "connections to b$1 stay open"
}
for n in 0 1 2; do up $n; done

NODE_EXTRA='ErrorLog = "errlog",'
NODE_SECTIONS="*LOGGING
errlog      FileName = \"$T/log/error.log\",
            Format = \"error\"

*REVERSE_PROXY_GROUP
shop        PathPrefix = \"/app/\",
            ServerPathPrefix = \"/\",
            FailbackCheckTime = 2
bk          PathPrefix = \"/bk/\",
            ServerPathPrefix = \"/\",
            LBBackup = \"k2\",
            FailbackCheckTime = 3

*REVERSE_PROXY
m0          ServerAddress = \"127.0.0.1:$P0\", ReverseProxyGroupName = shop, ConnectTimeout = 2
m1          ServerAddress = \"127.0.0.1:$P1\", ReverseProxyGroupName = shop, ConnectTimeout = 2
m2          ServerAddress = \"127.0.0.1:$P2\", ReverseProxyGroupName = shop, ConnectTimeout = 2
k1          ServerAddress = \"127.0.0.1:$P0\", ReverseProxyGroupName = bk, ConnectTimeout = 2
k2          ServerAddress = \"127.0.0.1:$P2\", ReverseProxyGroupName = bk, ConnectTimeout = 2"
node_config 1
node_boot
URL=http://127.0.0.1:$PORT
# series PATH N: the back ends that answered N successive requests, or the status of a failure.
series() {
  local i out=()
  for i in $(seq 1 "$2"); do
    out+=("$(curl -s -m 10 -w '%{http_code}' "$URL$1" | sed 's/200$//')")
  done
  echo "${out[*]}"
}

got=$(series /app/x 4)
[ "$got" = "b0 b1 b2 b0" ] || fail "rotation over three members: $got"

# b1 stopped: the request that meets it is served by b2, and b1 leaves the rotation.
down 1
got=$(series /app/x 4)
[ "$got" = "b2 b0 b2 b0" ] || fail "rotation with b1 stopped: $got"
wait_until 5 'kiv_lines | grep -q "KIV-00690.*failed and is taken out"' ||
  fail "no log line for the member taken out of the group: $(kiv_lines | tail -3)"

# Restarted, b1 is probed back within FailbackCheckTime (2 s) plus a tick.
up 1
wait_until 15 '[[ " $(series /app/x 3) " == *" b1 "* ]]' || fail "b1 did not return after the failback probe"
wait_until 5 'kiv_lines | grep -q "KIV-00691.*answers again"' ||
  fail "no log line for the member back in the group: $(kiv_lines | tail -3)"

# Every member stopped: the request tries them all and gets 503 ERR-00143.
for n in 0 1 2; do down $n; done
reply=$(curl -s -m 20 -w ' %{http_code}' "$URL/app/x")
[[ "$reply" == *" 503" ]] || fail "all members stopped: $reply"

# Backup group: k1 (b0) serves; with b0 stopped the backup k2 (b2) takes over, and a new request
# after FailbackCheckTime goes to b0 again once it is back.
up 0
up 2
wait_until 15 '[ "$(series /bk/x 1)" = b0 ]' || fail "backup group: the member does not serve"
got=$(series /bk/x 2)
[ "$got" = "b0 b0" ] || fail "backup group with its member up: $got"
down 0
switched=$SECONDS
got=$(series /bk/x 2)
[ "$got" = "b2 b2" ] || fail "backup group with its member down: $got"
up 0
wait_until 15 '[ "$(series /bk/x 1)" = b0 ]' || fail "backup group did not return to its member"
[ $((SECONDS - switched)) -ge 3 ] || fail "backup group returned before FailbackCheckTime"

node_halt
# The error log holds the failed connect of the request that found every member stopped.
grep -q "ERR-00143" "$T"/log/error*.log 2> /dev/null ||
  fail "no ERR-00143 in the error log: $(tail -5 "$T"/log/error*.log 2> /dev/null)"
