#!/usr/bin/env bash
# A back end named by a host name whose address moves, with dnsmasq as the resolver: a route with
# AlwaysResolveDNS follows the move at its next request and keeps the last address while the
# resolver is gone; a route with TTLResolveDNS is looked up by handler 0 each time the name's
# TTL (2 s) runs out, and after the move every one of four handlers sends its requests to the
# new address. Back ends on 127.0.0.2 and 127.0.0.3, one port, so only the name tells them apart.
# Runs in network and mount namespaces of its own (root only): loopback up, /etc/resolv.conf
# replaced by one naming 127.0.0.1, where dnsmasq answers from a hosts file the test rewrites.
if [ -z "${OV_RPROXY_DNS_NETNS:-}" ]; then
  if [ "$(id -u)" != 0 ] || ! unshare --net --mount true 2> /dev/null; then
    echo "SKIP: reverse proxy DNS: needs root for network and mount namespaces"
    exit 77
  fi
  exec env OV_RPROXY_DNS_NETNS=1 unshare --net --mount bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
TEST_NAME="reverse proxy DNS re-resolution"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v dnsmasq > /dev/null || fail "dnsmasq is not installed (scripts/install-deps)"
command -v dig > /dev/null || fail "dig is not installed (scripts/install-deps)"
command -v curl > /dev/null || fail "curl is not installed"

# The resolver: only the names of $T/dns.hosts, with a TTL of 2 seconds.
printf 'nameserver 127.0.0.1\n' > "$T/resolv.conf"
mount --bind "$T/resolv.conf" /etc/resolv.conf || fail "cannot replace /etc/resolv.conf in the namespace"
names() { printf '%s a.ovtest\n%s t.ovtest\n' "$1" "$1" > "$T/dns.hosts"; }
names 127.0.0.2
dns_start() {
  dnsmasq --keep-in-foreground --conf-file=/dev/null --user=root --port=53 --listen-address=127.0.0.1 \
    --bind-interfaces --no-resolv --no-hosts --addn-hosts="$T/dns.hosts" --local-ttl=2 --log-queries \
    --log-facility="$T/dnsmasq.log" --pid-file= > "$T/dnsmasq.out" 2>&1 &
  DNS_PID=$!
  wait_until 20 '[ "$(dig +short +time=1 +tries=1 a.ovtest A 2> /dev/null)" = "$(cut -d" " -f1 "$T/dns.hosts" | head -1)" ]' ||
    fail "dnsmasq does not answer: $(cat "$T/dnsmasq.out" "$T/dnsmasq.log" 2> /dev/null | tail -5)"
}
dns_start

# Two back ends on one port, each answering with its own name; HTTP/1.0, one connection a request.
BP=$(free_port) || fail "no free port"
for b in 2 3; do
  mkdir -p "$T/b$b/a" "$T/b$b/t"
  echo "b$b" > "$T/b$b/a/who"
  echo "b$b" > "$T/b$b/t/who"
  python3 -m http.server "$BP" --bind "127.0.0.$b" --directory "$T/b$b" > "$T/b$b.log" 2>&1 &
  wait_until 50 "ss -Hltn 'sport = :$BP' | grep -q 127.0.0.$b" || fail "back end 127.0.0.$b did not start"
done

NODE_SECTIONS="*REVERSE_PROXY
always      PathPrefix = \"/a\",
            ServerPathPrefix = \"/a\",
            ServerAddress = \"a.ovtest:$BP\",
            Options = \"AlwaysResolveDNS\"

*REVERSE_PROXY
ttl         PathPrefix = \"/t\",
            ServerPathPrefix = \"/t\",
            ServerAddress = \"t.ovtest:$BP\",
            Options = \"TTLResolveDNS\""
node_config 4
node_boot
wait_until 30 '[ "$(kiv_pids | wc -l)" = 4 ]' || fail "handlers not registered"

who() { curl -s -m 10 "http://127.0.0.1:$PORT/$1/who"; }
# all8 ROUTE WANT: eight requests in a row (spread over the handlers) all answered by WANT.
all8() {
  local k
  for k in 1 2 3 4 5 6 7 8; do [ "$(who "$1")" = "$2" ] || return 1; done
}
move() {
  local to=$1
  names "$to"
  kill -HUP "$DNS_PID"
  wait_until 10 '[ "$(dig +short +time=1 +tries=1 a.ovtest A 2> /dev/null)" = "$to" ]' || fail "dnsmasq did not take the move to $to"
}
queries() { grep -c "query\[A\] t.ovtest from 127.0.0.1" "$T/dnsmasq.log" 2> /dev/null || echo 0; }

all8 a b2 || fail "before the move, /a: $(who a)"
all8 t b2 || fail "before the move, /t: $(who t)"

# Handler 0 asks for the TTL again each time it runs out: a lookup every two seconds or so.
q0=$(queries)
sleep 7
q1=$(queries)
[ $((q1 - q0)) -ge 2 ] && [ $((q1 - q0)) -le 16 ] || fail "t.ovtest looked up $((q1 - q0)) times in 7 s (TTL 2)"

move 127.0.0.3
# AlwaysResolveDNS: the next request already goes to the new address, on every handler.
all8 a b3 || fail "after the move, /a went to $(who a)"
# TTLResolveDNS: within a few TTLs every handler holds the new address.
wait_until 20 'all8 t b3' || fail "after the move, /t still goes to $(who t)"

# Without a resolver the last address stays in use: each handler keeps the last one it resolved
# (a handler the listener gave no /a request since the move still holds the old one), and no
# request fails. Each /a request waits for its failed lookup on the handler's event loop, which a
# loaded machine can make slow: a longer time limit here.
kill "$DNS_PID"
wait "$DNS_PID" 2> /dev/null
for k in 1 2 3; do
  got=$(curl -s -m 30 "http://127.0.0.1:$PORT/a/who")
  case "$got" in
    b2 | b3) ;;
    *) fail "without a resolver, /a request $k: '$got'" ;;
  esac
done
all8 t b3 || fail "without a resolver, /t: $(who t)"

node_halt
