#!/usr/bin/env bash
# A refused TLS handshake says why, whichever thread ran it (a worker, the event loop, an acceptor
# thread of a handler that owns its socket): the error-log line names the client, the library's
# reason and the server name the hello asked for, under the code of a library refusal (KIV-00260):
# a TLS 1.1 hello ("unsupported protocol", with the protocol-version alert), a hello whose only
# suite the node cannot use ("no shared cipher"), plain HTTP sent to the TLS port ("http
# request"), and a client that refused our certificate (its alert, "tlsv1 alert unknown ca"). A
# TLS client is still served after them.
TEST_NAME="refused TLS handshakes name their reason"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/tls_env.bash"
command -v curl > /dev/null || fail "curl is not installed"
command -v python3 > /dev/null || fail "python3 is not installed"
HELLO="$OV_SOURCE_DIR/tests/e2e/lib/tls_refused_hello.py"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$P/node.key" -out "$P/node.pem" \
  -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 2> /dev/null || fail "certificate not made"

for mode in worker loop acceptor; do
  rm -f "$T/log/error.log"
  case $mode in
    worker) KIV_THREAD_EXTRA=", SslHandshakeByWorker = Y"; reuse= ;;
    loop) KIV_THREAD_EXTRA=", SslHandshakeByWorker = N"; reuse= ;;
    acceptor) KIV_THREAD_EXTRA=", AcceptorThreads = 2"; reuse='ReusePortFlag = Y,' ;;
  esac
  NODE_EXTRA="$reuse SslFlag = Y, SslName = \"snode\", ErrorLog = \"errlog\","
  NODE_SECTIONS="*SSL
snode       CertificateFile = \"$P/node.pem\", CertificateKeyFile = \"$P/node.key\"

*LOGGING
errlog      FileName = \"$T/log/error.log\",
            Format = \"error\""
  node_config 1
  echo "tls page" > "$T/docs/index.html"
  node_boot
  wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered ($mode)"
  wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open ($mode)"
  errlines() { cat "$T/log/error.log" 2> /dev/null; }
  # refused WHAT REASON NAME: one error-log line for the client with the reason and the name.
  refused() {
    WANT="reason=$2, server name=$3"
    wait_until 5 'errlines | grep -F "$WANT" | grep -q "CLIENT(127.0.0.1).*KIV-00260\] SSL. Error: Handshake refused."' ||
      fail "$1 ($mode): no error-log line with the client, KIV-00260 and $WANT: $(errlines | tail -3)"
  }

  got=$(timeout 15 python3 "$HELLO" "$PORT" old-version old.example) || fail "TLS 1.1 hello ($mode): $got"
  [ "$got" = "alert 2 70" ] || fail "TLS 1.1 hello ($mode): not the protocol-version alert: $got"
  refused "a TLS 1.1 hello" "unsupported protocol" old.example

  got=$(timeout 15 python3 "$HELLO" "$PORT" no-shared-cipher www.example) || fail "no shared cipher ($mode): $got"
  refused "a hello with no usable suite" "no shared cipher" www.example

  curl -s -o /dev/null --max-time 10 "http://127.0.0.1:$PORT/index.html"
  refused "plain HTTP to the TLS port" "http request" "(none)"

  # A client that does not trust our certificate ends the handshake with its alert.
  curl -s -o /dev/null --max-time 10 --resolve "ca.example:$PORT:127.0.0.1" "https://ca.example:$PORT/index.html" &&
    fail "curl trusted a certificate of no CA it knows ($mode)"
  refused "a client that refused our certificate" "tlsv1 alert unknown ca" ca.example

  page=$(curl -s --max-time 10 --cacert "$P/node.pem" "https://127.0.0.1:$PORT/index.html") ||
    fail "TLS after the refusals ($mode): curl failed"
  [ "$page" = "tls page" ] || fail "TLS after the refusals ($mode): '$page'"
  errlines | grep -q "ERR-05073\|ERR-05082" && fail "a refusal still logged without its reason ($mode): $(errlines)"
  node_halt
done
node_check_clean
echo "PASS: $TEST_NAME"
