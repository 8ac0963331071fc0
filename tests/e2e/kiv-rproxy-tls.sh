#!/usr/bin/env bash
# Reverse-proxy routes to TLS back ends, with the upstream handshake on workers
# (SslHandshakeByWorker Y) and on the event loop (N): GET, a POST body echoed, a chunked reply,
# the server name of SetSslSni, one TLS connection (one handshake) kept and reused for several
# requests; a back end whose certificate the test CA did not sign is refused (503, ERR-00143,
# and the verification error in the handler's log) while Verify 0 takes it; a rewrite rule with
# flag P to an https URL reaches the TLS back end.
TEST_NAME="reverse proxy to TLS back ends"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"
command -v openssl > /dev/null || fail "openssl is not installed"

# A test CA, a back-end certificate it signed, and a self-signed one it did not.
P=$T/pki
mkdir -p "$P"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$P/ca.key" -out "$P/ca.pem" -days 2 -subj /CN=ovtest-ca \
  2> /dev/null || fail "CA not made"
openssl req -newkey rsa:2048 -nodes -keyout "$P/be.key" -out "$P/be.csr" -subj /CN=backend.test 2> /dev/null &&
  printf 'subjectAltName=DNS:backend.test,IP:127.0.0.1\n' > "$P/be.ext" &&
  openssl x509 -req -in "$P/be.csr" -CA "$P/ca.pem" -CAkey "$P/ca.key" -CAcreateserial -days 2 -extfile "$P/be.ext" \
    -out "$P/be.pem" 2> /dev/null || fail "back-end certificate not made"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$P/rogue.key" -out "$P/rogue.pem" -days 2 -subj /CN=backend.test \
  2> /dev/null || fail "rogue certificate not made"

# The good back end (upstream_start) and the rogue one, both TLS.
UPSTREAM_CERT=$P/be.pem UPSTREAM_KEY=$P/be.key upstream_start
RP=$(free_ports 1) || fail "no free port"
RLOG=$T/rogue.log
UPSTREAM_CERT=$P/rogue.pem UPSTREAM_KEY=$P/rogue.key python3 "$OV_SOURCE_DIR/tests/e2e/stubs/upstream.py" "$RP" "$RLOG" &
wait_until 50 "ss -ltn '( sport = :$RP )' | grep -q $RP" || fail "the rogue back end did not start"

RULES=$T/config/rules.conf
printf 'RewriteRule ^/rw/(.*) https://127.0.0.1:%s/svc/$1 [P]\n' "$UP" > "$RULES"

run_node() { # handshake-by-worker Y|N
  KIV_THREAD_EXTRA=", SslHandshakeByWorker = $1"
  NODE_EXTRA="URLRewrite = Y, URLRewriteConfig = \"$RULES\", ErrorLog = \"errlog\","
  NODE_SECTIONS="*LOGGING
errlog      FileName = \"$T/log/error.log\", Format = \"error\"

*PROXY_SSL
pca         Verify = 1, CACertificateFile = \"$P/ca.pem\"
pany        Verify = 0

*REVERSE_PROXY
good        PathPrefix = \"/app\", ServerPathPrefix = \"/svc\", ServerAddress = \"127.0.0.1:$UP\",
            ProxySslFlag = Y, ProxySslName = \"pca\", SetSslSni = \"backend.test\",
            MinPersistentServerConnections = 1, MaxPersistentServerConnections = 1,
            PersistentServerCheckUrl = \"/svc/x\", PersistentServerCheckTime = 300,
            PersistentServerTimeout = 60
rogue       PathPrefix = \"/bad\", ServerPathPrefix = \"/svc\", ServerAddress = \"127.0.0.1:$RP\",
            ProxySslFlag = Y, ProxySslName = \"pca\"
anycert     PathPrefix = \"/any\", ServerPathPrefix = \"/svc\", ServerAddress = \"127.0.0.1:$RP\",
            ProxySslFlag = Y, ProxySslName = \"pany\""
  node_config 1
  node_boot
  wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered ($1)"
}

# tls_conns: handshakes the good back end has logged so far.
tls_conns() { grep -c " TLS " "$ULOG" 2> /dev/null || true; }

for byworker in Y N; do
  : > "$ULOG"
  : > "$RLOG"
  run_node $byworker
  URL="http://127.0.0.1:$PORT"

  out=$(curl -s --max-time 10 "$URL/app/x")
  [ "$out" = ok ] || fail "GET ($byworker): '$out' $(kiv_lines | tail -3)"
  wait_until 20 '[ "$(tls_conns)" = 1 ]' || fail "handshakes after the GET ($byworker): $(cat "$ULOG")"
  read -r conn _ sni < <(grep " TLS " "$ULOG")
  [ "$sni" = backend.test ] || fail "SetSslSni did not reach the back end ($byworker): $(cat "$ULOG")"

  head -c 40000 /dev/urandom | base64 -w 0 > "$T/post.in"
  curl -s --max-time 10 --data-binary @"$T/post.in" "$URL/app/echo" -o "$T/post.out" ||
    fail "POST ($byworker): curl failed"
  cmp -s "$T/post.in" "$T/post.out" || fail "POST body echoed ($byworker): $(stat -c %s "$T/post.out") bytes"

  out=$(curl -s --max-time 10 "$URL/app/chunked")
  [ "$out" = helloworld ] || fail "chunked reply ($byworker): '$out'"

  # Every request so far and two more went over the one pooled TLS connection.
  codes=$(curl -s --max-time 10 -o /dev/null -o /dev/null -w '%{http_code} ' "$URL/app/a" "$URL/app/b")
  [ "$codes" = "200 200 " ] || fail "keep-alive requests ($byworker): $codes"
  wait_until 20 '[ "$(grep -c "^$conn \(GET\|POST\) " "$ULOG")" = 5 ]' ||
    fail "requests on the first connection ($byworker): $(cat "$ULOG")"
  [ "$(tls_conns)" = 1 ] || fail "the TLS connection was not reused ($byworker): $(cat "$ULOG")"

  # A certificate the configured CA did not sign: no request reaches that back end.
  errs=$(( $(cat "$T"/log/error*.log 2> /dev/null | grep -c "ERR-00143" || true) + 1 ))
  refused=$(count_code "ovSSLVerifyServerCallback: Certificate Verification: Error (18)")
  code=$(curl -s --max-time 10 -o "$T/bad.out" -w '%{http_code}' "$URL/bad/x")
  [ "$code" = 503 ] || fail "rogue back end ($byworker): $code"
  wait_until 20 '[ "$(count_code "ovSSLVerifyServerCallback: Certificate Verification: Error (18)")" -gt "$refused" ]' ||
    fail "no verification error logged ($byworker): $(kiv_lines | tail -3)"
  grep -q " GET " "$RLOG" && fail "a request reached the rogue back end ($byworker): $(cat "$RLOG")"

  # Verify 0 accepts any certificate.
  out=$(curl -s --max-time 10 "$URL/any/x")
  [ "$out" = ok ] || fail "Verify 0 ($byworker): '$out'"

  # A rewrite rule with P to an https URL: TLS with the first PROXY_SSL section.
  out=$(curl -s --max-time 10 "$URL/rw/chunked")
  [ "$out" = helloworld ] || fail "P rule to https ($byworker): '$out' $(kiv_lines | tail -3)"
  wait_until 20 'grep -q "GET /svc/chunked HTTP/1.1" "$ULOG"' || fail "P rule request upstream ($byworker)"
  [ "$(tls_conns)" = 2 ] || fail "the P rule's TLS connection ($byworker): $(cat "$ULOG")"
  node_halt
  # The error log, written out by the halt, holds the rogue back end's failed connect.
  [ "$(cat "$T"/log/error*.log 2> /dev/null | grep -c "ERR-00143")" = "$errs" ] ||
    fail "no ERR-00143 for the rogue back end ($byworker): $(tail -3 "$T"/log/error*.log)"
done
echo "PASS: $TEST_NAME"
