#!/usr/bin/env bash
# Where TLS handshake steps run, seen from real clients, with handshakes on workers (Y) and on
# the event loop (N): a TLS 1.3 client whose last flight arrives in pieces is served; one that
# forges its last flight is closed, and with handshakes on workers the failure is logged as a
# worker's (KIV-00500); one that stalls after the server's flight is closed at the time-out; a
# TLS 1.2 client (its last step stays on a worker) is served; 200 connections made 50 at a time,
# each with its own handshake, all get their page.
TEST_NAME="TLS handshake steps on the loop and on workers"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/tls_env.bash"
command -v curl > /dev/null || fail "curl is not installed"
command -v python3 > /dev/null || fail "python3 is not installed"
curl --help all 2> /dev/null | grep -q -- --parallel-max || skip "curl cannot make connections in parallel"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$P/node.key" -out "$P/node.pem" \
  -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 2> /dev/null || fail "certificate not made"
mkdir -p "$T/docs"
echo "tls handshake page" > "$T/docs/index.html"
LAST="$OV_SOURCE_DIR/tests/e2e/lib/tls_last_flight.py"

for byworker in Y N; do
  KIV_THREAD_EXTRA=", SslHandshakeByWorker = $byworker"
  NODE_EXTRA='SslFlag = Y, SslName = "snode", TimeOut = 3,'
  NODE_MAXUSER=400
  NODE_SECTIONS="*SSL
snode       CertificateFile = \"$P/node.pem\", CertificateKeyFile = \"$P/node.key\"

*LOGLEVEL
.kiv        Level = \"DEBUG\""
  node_config 1
  node_boot
  wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered ($byworker)"
  wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open ($byworker)"
  URL="https://127.0.0.1:$PORT/index.html"

  got=$(timeout 30 python3 "$LAST" "$PORT" "$P/node.pem" pieces /index.html 2>&1) ||
    fail "last flight in pieces ($byworker): $got"
  [ "$got" = "tls handshake page" ] || fail "last flight in pieces ($byworker): '$got'"

  got=$(timeout 30 python3 "$LAST" "$PORT" "$P/node.pem" forged 2>&1) || fail "forged last flight ($byworker): $got"
  [ "$got" = closed ] || fail "forged last flight ($byworker): '$got'"
  if [ "$byworker" = Y ]; then
    wait_until 10 'kiv_lines | grep -q "KIV-00500.*KIV-00260\] SSL. Error: Handshake refused. reason="' ||
      fail "a forged last flight was not logged as a worker's failure: $(kiv_lines | tail -5)"
  fi

  # TimeOut is 3 s; the idle sweep runs once a second.
  got=$(timeout 70 python3 "$LAST" "$PORT" "$P/node.pem" stall 2>&1) || fail "stalled handshake ($byworker): $got"
  [ "$got" -ge 2 ] && [ "$got" -le 8 ] || fail "stalled handshake ($byworker): closed after $got s, not about 3"

  page=$(curl -s --max-time 10 --cacert "$P/node.pem" --tls-max 1.2 "$URL") || fail "TLS 1.2 ($byworker): curl failed"
  [ "$page" = "tls handshake page" ] || fail "TLS 1.2 ($byworker): '$page'"

  urls=()
  for _ in $(seq 200); do urls+=("$URL"); done
  curl -sS --max-time 60 --cacert "$P/node.pem" -Z --parallel-max 50 -H "Connection: close" "${urls[@]}" \
    > "$T/many.out" 2> "$T/many.err"
  n=$(grep -c 'tls handshake page' "$T/many.out")
  [ "$n" = 200 ] || fail "many handshakes at once ($byworker): $n pages of 200: $(sort "$T/many.err" | uniq -c | head -3)"
  kiv_lines | grep -q "KIV-00318" && fail "a handshake found no task record ($byworker)"
  node_halt
done

node_check_clean
echo "PASS: $TEST_NAME"
