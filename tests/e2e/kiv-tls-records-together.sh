#!/usr/bin/env bash
# Requests over TLS whose records reach the handler together, on one kept-alive connection: a GET
# behind an 8 MB reply that fills the socket is answered once that reply is out (the handler takes
# the next request's first byte while the reply is in progress and pauses reading; the TLS
# library keeps the rest of that record, which no socket event announces), and three small GETs,
# each in a record of its own, are all answered in order; both with handshakes on workers and on
# the loop.
TEST_NAME="TLS requests whose records arrive together"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v python3 > /dev/null || fail "python3 is not installed"
source "$OV_SOURCE_DIR/tests/e2e/lib/tls_env.bash"
tls_ca ca ovtest-ca
tls_leaf node /CN=node.test ca "subjectAltName=DNS:node.test,IP:127.0.0.1"

mkdir -p "$T/docs"
echo "tls index page" > "$T/docs/index.html"
head -c 612 /dev/urandom > "$T/docs/small.bin"
head -c 8388608 /dev/urandom > "$T/docs/big.bin"

run_node() { # handshake-by-worker Y|N
  KIV_THREAD_EXTRA=", SslHandshakeByWorker = $1"
  NODE_EXTRA='SslFlag = Y, SslName = "snode",'
  NODE_SECTIONS="*SSL
snode       CertificateFile = \"$P/node.pem\", CertificateKeyFile = \"$P/node.key\""
  node_config 1
  ( cd "$T/config" && ORVANEDIR=$T "$GRAMC" -i orvane.m -o ovconfig > "$T/gramc.out" 2>&1 )
  grep -q "Successfully created" "$T/gramc.out" || fail "gramc refused the node: $(cat "$T/gramc.out")"
  node_boot
  wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered ($1)"
  wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open ($1)"
}

together() { python3 "$OV_SOURCE_DIR/tests/e2e/lib/tls_records_together.py" "$PORT" "$P/ca.pem" "$@" 2>&1; }

for byworker in Y N; do
  run_node $byworker
  got=$(together /index.html /small.bin /index.html) || fail "three small GETs ($byworker): $got"
  [ "$got" = "200 15
200 612
200 15" ] || fail "three small GETs ($byworker): '$got'"
  got=$(together /big.bin /small.bin) || fail "a GET behind an 8 MB reply ($byworker): $got"
  [ "$got" = "200 8388608
200 612" ] || fail "a GET behind an 8 MB reply ($byworker): '$got'"
  node_halt
done
echo "PASS: $TEST_NAME"
