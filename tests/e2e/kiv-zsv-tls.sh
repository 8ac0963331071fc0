#!/usr/bin/env bash
# Java engines on the engine TLS port (ZsvSslPort), with the handshake on the event loop
# (SslHandshakeByWorker N) and on workers (Y): engines whose links are TLS (the fake engine behind
# a TLS relay that checks the handler's certificate) register in OZP versions 1 and 2 and answer
# curl's GET (a 300 KB page, byte for byte), POST (a 100 KiB body reaching the engine unchanged)
# and a request answered in pieces, and a WebSocket relayed through a version 2 engine whose
# WebSocket-only link is TLS too; an engine speaking in the clear on the TLS port is refused
# (KIV-00434 when the handshake runs on the event loop); an engine that leaves ends its link and
# the handler frees it; at the node's halt the engines hear DOWN over TLS.
TEST_NAME="Java engines over TLS"
source "$OV_SOURCE_DIR/tests/e2e/lib/zsv_env.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/tls_env.bash"
RELAY=$OV_SOURCE_DIR/tests/e2e/lib/fake_engine_tls.py

tls_ca ca ovtest-ca
tls_leaf kiv /CN=kiv.test ca
PAGE=300000
python3 -c 'import sys
n = int(sys.argv[1]); b = "".join("%08d engine text line of the page\n" % i for i in range(n // 38 + 1))
sys.stdout.write(b[:n])' "$PAGE" > "$T/page.expected"
head -c 76800 /dev/urandom | base64 -w0 > "$T/post.data" # 100 KiB

# tls_engine NAME [--links N] ARGS: a fake engine whose links (1 unless N) reach the TLS port
# through the relay (its output in $T/NAME.tls); ARGS go to fake_engine.
tls_engine() {
  local name=$1 rp links=1
  shift
  if [ "$1" = --links ]; then
    links=$2
    shift 2
  fi
  rp=$(free_ports 1) || fail "no free relay port"
  python3 "$RELAY" "$rp" "$ZSP" "$P/ca.pem" "$links" > "$T/$name.tls" 2>&1 &
  wait_until 50 "grep -q listening '$T/$name.tls'" || fail "relay of $name did not start"
  "$ENGINE" --port "$rp" --seconds 60 "$@" > "$T/$name.out" 2>&1 &
  # shellcheck disable=SC2004 # an associative array (zsv_env.bash): the key is a name
  ENGINE_PID[$name]=$!
}

run_node() { # handshake-by-worker Y|N
  local m=$1
  ZP=$(free_port) || fail "no free engine port"
  ZSP=$(free_port) || fail "no free engine TLS port"
  KIV_THREAD_EXTRA=", SslHandshakeByWorker = $m"
  NODE_EXTRA="ZsvPort = $ZP, ZsvSslFlag = Y, ZsvSslPort = $ZSP, ZsvSslName = \"szsv\","
  NODE_SECTIONS="*SSL
szsv        CertificateFile = \"$P/kiv.pem\", CertificateKeyFile = \"$P/kiv.key\"

*SVRGROUP
zsvg        SvrType = ZSV

*SERVER
zone        SvgName = zsvg,
            MaxProc = 4
ztwo        SvgName = zsvg,
            MaxProc = 4
zws         SvgName = zsvg,
            MaxProc = 2,
            WSProc = 1

*URI
uws         URI = \"/ws/\",
            SvrType = ZSV,
            SvrName = zws
u1          URI = \"/one/\",
            SvrType = ZSV,
            SvrName = zone
u2          URI = \"/two/\",
            SvrType = ZSV,
            SvrName = ztwo"
  node_config 1
  node_boot
  wait_until 20 'ss -ltn "( sport = :$ZSP )" | grep -q ":$ZSP"' || fail "engine TLS port $ZSP not listened on ($m)"

  tls_engine e1"$m" --proto 1 --server zone --id eng-1 --name One --record "$T/e1$m" --body "$PAGE" --piece 7000
  tls_engine e2"$m" --proto 2 --server ztwo --id eng-2 --name Two --record "$T/e2$m" --reply pieces
  wait_until 20 'grep -q "^registered" "$T/e1$m.out" && grep -q "^registered" "$T/e2$m.out"' ||
    fail "engines over TLS not answered ($m): $(cat "$T/e1$m.out" "$T/e1$m.tls" "$T/e2$m.out" "$T/e2$m.tls")"
  grep -q "^tls TLSv1" "$T/e1$m.tls" || fail "no TLS session for the v1 engine ($m): $(cat "$T/e1$m.tls")"
  grep -q "^registered msgtype=1101 .*svri=0" "$T/e1$m.out" || fail "v1 answer over TLS ($m): $(cat "$T/e1$m.out")"
  grep -q "^registered msgtype=1101 len=12 .*svri=1" "$T/e2$m.out" || fail "v2 answer over TLS ($m): $(cat "$T/e2$m.out")"
  rows="$(peek zsv 0 0; peek zsv 0 1)"
  grep -q "^0 [0-1] 1 eng-1 One$" <<< "$rows" || fail "statistics row of the v1 engine ($m): $rows"

  local URL=http://127.0.0.1:$PORT got n
  curl -s --max-time 20 -o "$T/page.$m" "$URL/one/page" || fail "GET through the TLS v1 engine failed ($m)"
  cmp -s "$T/page.$m" "$T/page.expected" ||
    fail "the page through the TLS link changed ($m): $(wc -c < "$T/page.$m") bytes"
  n=$(wc -c < "$T/post.data")
  curl -s --max-time 20 -o /dev/null --data-binary @"$T/post.data" "$URL/one/post" || fail "POST failed ($m)"
  tail -c "$n" "$T/e1$m.2" | cmp -s - "$T/post.data" || fail "the POST body reached the engine changed ($m)"
  for i in 1 2; do
    got=$(curl -s --max-time 20 "$URL/two/x?q=$i")
    case "$got" in
      "engine eng-2 v2 method=1 bytes="*) ;;
      *) fail "GET $i through the TLS v2 engine: '$got' ($m)" ;;
    esac
  done

  # A WebSocket through a version 2 engine: its request link and its WebSocket-only link are TLS.
  tls_engine ews"$m" --links 2 --proto 2 --server zws --id ws-1 --websocket
  wait_until 20 'grep -q "^ws link" "$T/ews$m.out"' || fail "WebSocket engine links over TLS ($m): $(cat "$T/ews$m.out" "$T/ews$m.tls")"
  [ "$(grep -c "^tls TLSv1" "$T/ews$m.tls")" = 2 ] || fail "the WebSocket engine's links are not both TLS ($m): $(cat "$T/ews$m.tls")"
  got=$(timeout 30 /usr/bin/python3 "$OV_SOURCE_DIR/tests/e2e/lib/ws_echo_client.py" "ws://127.0.0.1:$PORT/ws/echo" hello random:3000 again 2>&1)
  [ "$got" = OK ] || fail "echo through the engine's TLS WebSocket link ($m): $got $(cat "$T/ews$m.out")"

  # An engine that does not speak TLS on the TLS port.
  "$ENGINE" --port "$ZSP" --proto 1 --server zone --id plain --seconds 20 > "$T/plain$m.out" 2>&1 &
  ENGINE_PID[plain$m]=$!
  wait_until 20 'grep -q "^closed" "$T/plain$m.out"' || fail "a plain engine on the TLS port was kept ($m)"
  grep -q "^registered" "$T/plain$m.out" && fail "a plain engine registered on the TLS port ($m)"
  if [ "$m" = N ]; then
    wait_until 10 'kiv_lines | grep -q "KIV-00434.*SSL Handshake for ZSV connection failed. spri=[0-9]*, remote ip=127.0.0.1"' ||
      fail "the refused handshake was not logged"
  fi

  # The v2 engine leaves (its relay ends the TLS session): the handler closes the link.
  local closes
  closes=$(kiv_lines | grep -c "KIV-00205.*server=ztwo")
  kill "${ENGINE_PID[e2$m]}"
  wait_until 20 'grep -q "^engine closed" "$T/e2$m.tls"' || fail "relay of e2 did not see the engine go ($m)"
  wait_until 20 '[ "$(kiv_lines | grep -c "KIV-00205.*server=ztwo")" -gt "$closes" ]' ||
    fail "the handler did not close the left link ($m)"

  node_halt
  wait_until 15 'grep -q "^down" "$T/e1$m.out"' || fail "the TLS engine was not told DOWN ($m): $(cat "$T/e1$m.out")"
  # The engine double leaves when told DOWN, so either side may end the link first.
  wait_until 15 'grep -q "^tls closed\|^engine closed" "$T/e1$m.tls"' || fail "the TLS link did not end ($m): $(cat "$T/e1$m.tls")"
  stop_engines
  node_check_clean
}

run_node N
run_node Y
grep -q "ERROR: AddressSanitizer\|runtime error" "$T"/*.out "$T"/log/* 2> /dev/null && fail "sanitizer report"
echo "PASS: $TEST_NAME"
