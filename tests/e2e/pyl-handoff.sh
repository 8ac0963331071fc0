#!/usr/bin/env bash
# Hand-off of accepted clients: the listener listens on the node's, a virtual host's, the ADMIN
# and the TCP gateway's ports, opens each handler's engine port (ZsvPort + index) only when that
# handler registers, tags each descriptor with its port kind, spreads 20 clients over two
# handlers, and the node's counters of sockets passed, taken and held agree.
TEST_NAME="listener hands clients to handlers"
MOX_ENV=$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash
source "$OV_SOURCE_DIR/tests/e2e/lib/pyl_env.bash"

NODEP=$(free_port); VHP=$(free_port); ADMP=$(free_port); GWP=$(free_port); Z=$(free_port_pair)
[ -n "$Z" ] || fail "no two free consecutive ports"
compile_node "            Kiv = 2,
            MaxUser = 100,
            ZsvPort = $Z,
            TcpGW = \"gw1\",
            Listen = \"127.0.0.1:$NODEP\"" "*VHOST
vh1         HostName = \"vh1.test\",
            Listen = \"127.0.0.1:$VHP\"

*TCPGW
gw1         Listen = \"127.0.0.1:$GWP\",
            ServerAddress = \"127.0.0.1:1\"

*ADMIN
adm1        Listen = \"127.0.0.1:$ADMP\"

*SVRGROUP
zsvg        SvrType = ZSV

*SERVER
zsv1        SvgName = zsvg"
start_mox
start_pyl
P=$(pyl_pid)
[ -n "$P" ] || fail "listener not running"

# Before any handler: no client port and no engine port is open.
ports=$(listening_ports "$P" | tr '\n' ' ')
[ -z "$ports" ] || fail "ports open before any handler registered: $ports"

spawn_kiv
wait_until 5 'is_listening $NODEP' || fail "client port not opened after the first registration"
ports=$(listening_ports "$P" | tr '\n' ' ')
for want in $NODEP $VHP $ADMP $GWP $Z; do
  echo " $ports" | grep -q " $want " || fail "port $want not listened on by the listener: $ports"
done
is_listening $((Z + 1)) && fail "engine port of handler 1 open before handler 1 registered"
spawn_kiv
wait_until 5 'is_listening $((Z + 1))' || fail "engine port of handler 1 not opened at its registration"

# One client per kind of port: the message number tells the kind, the second word the port.
while read -r port tag; do
  out=$(connect_many 1 "$port" 0)
  echo "$out" | grep -q "^kiv=" || fail "client on port $port got no handler reply: $out"
  grep -q " fd msgtype=$tag port=$port$" "$STUB_LOG" || fail "port $port: no descriptor tagged $tag"
done <<ROWS
$NODEP 147
$VHP 147
$ADMP 169
$GWP 164
$Z 163
$((Z + 1)) 163
ROWS
# Engine ports go to their own handler.
grep -q "^kivfd 0 .* fd msgtype=163 port=$Z$" "$STUB_LOG" || fail "engine port $Z not passed to handler 0"
grep -q "^kivfd 1 .* fd msgtype=163 port=$((Z + 1))$" "$STUB_LOG" || fail "engine port $((Z + 1)) not passed to handler 1"

# 20 clients held open: both handlers get some, /proc shows them, the counters agree.
connect_many 20 "$NODEP" 4 > "$T/spread" &
cpid=$!
wait_until 10 '[ $(wc -l < "$T/spread") -ge 20 ]' || fail "20 clients did not all get a reply"
n0=$(grep -c '^kiv=0' "$T/spread"); n1=$(grep -c '^kiv=1' "$T/spread")
[ "$n0" -ge 3 ] && [ "$n1" -ge 3 ] || fail "20 clients not spread over both handlers: $n0 / $n1"
for k in 0 1; do
  kp=$(grep "^kivfd $k .* registered$" "$STUB_LOG" | head -1 | awk '{print $3}')
  eval "want=\$n$k"
  # Each double also holds its manager and listener links.
  [ "$(held_sockets "$kp")" -eq $((want + 2)) ] || fail "handler $k holds $(held_sockets "$kp") sockets, expected $((want + 2))"
  read -r sent taken held <<< "$(peek clifd $k)"
  [ "$sent" = "$taken" ] || fail "handler $k: $sent passed but $taken taken"
  [ "$held" -eq "$want" ] || fail "handler $k: clicount $held, clients $want"
done
wait $cpid
# The listener keeps no client descriptor of its own.
[ "$(held_sockets "$P")" -le $(( $(listening_ports "$P" | wc -l) + 4 )) ] || fail "listener holds client sockets"
echo "PASS: $TEST_NAME"
