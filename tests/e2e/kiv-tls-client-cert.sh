#!/usr/bin/env bash
# Client certificates on a TLS port, with handshakes on workers (SslHandshakeByWorker Y) and on
# the event loop (N): with VerifyClient 2 a certificate of the configured CA is served, no
# certificate and a certificate of another CA are refused; FakeBasicAuth makes the certificate's
# subject the request's user (REMOTE_USER of a CGI program), unless the request brings its own
# Authorization; the TLS variables (cipher, session id, client certificate) reach the program.
# A second port with VerifyClient 3 (optional without CA) serves a self-signed certificate and
# sees its subject.
TEST_NAME="TLS client certificates and FakeBasicAuth"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/tls_env.bash"

tls_ca ca ovtest-ca
tls_ca other other-ca
tls_leaf node /CN=node.test ca subjectAltName=DNS:opt.test,IP:127.0.0.1
tls_leaf alice "/O=Orvane Test/CN=alice" ca extendedKeyUsage=clientAuth
tls_leaf mallory /CN=mallory other extendedKeyUsage=clientAuth
tls_ca self selfie

run_node() { # handshake-by-worker Y|N
  KIV_THREAD_EXTRA=", SslHandshakeByWorker = $1"
  NODE_EXTRA='SslFlag = Y, SslName = "snode",'
  CGI_SECTIONS="
*SSL
snode       CertificateFile = \"$P/node.pem\", CertificateKeyFile = \"$P/node.key\",
            CACertificateFile = \"$P/ca.pem\", VerifyClient = 2, VerifyDepth = 3, FakeBasicAuth = Y,
            Options = \"StdEnvVars,ExportClientCert\"
sopt        CertificateFile = \"$P/node.pem\", CertificateKeyFile = \"$P/node.key\",
            CACertificateFile = \"$P/ca.pem\", VerifyClient = 3, FakeBasicAuth = Y

*VHOST
vopt        HostName = \"opt.test\", DocRoot = \"$T/docs\", Listen = \"127.0.0.1:$PORT2\", SslFlag = Y, SslName = \"sopt\"

*URI
cgiv        URI = \"/cgi-bin/\", SvrType = CGI, SvrName = cgisvr, VhostName = vopt"
  cgi_node
  cgi env.cgi <<'EOS'
#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\n'
printf 'user=%s\n' "$REMOTE_USER"
printf 'cipher=%s\n' "$SSL_CIPHER"
printf 'keysize=%s\n' "$SSL_CIPHER_USEKEYSIZE"
printf 'session=%s\n' "$SSL_SESSION_ID"
printf 'cert=%s\n' "$(printf '%s' "$SSL_CLIENT_CERT" | head -1)"
EOS
  node_boot
  wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered ($1)"
  wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open ($1)"
  script_server_ready cgisvr
}

PORT2=$(free_ports 1) || fail "no free port"
for byworker in Y N; do
  run_node $byworker
  URL="https://127.0.0.1:$PORT/cgi-bin/env.cgi"
  # The second port belongs to a virtual host, which answers to its own name.
  OPT="https://opt.test:$PORT2/cgi-bin/env.cgi"
  get() { curl -s --max-time 10 --cacert "$P/ca.pem" --resolve "opt.test:$PORT2:127.0.0.1" "$@"; }
  out=$(get --cert "$P/alice.pem" --key "$P/alice.key" "$URL") || fail "certificate of the CA refused ($byworker)"
  echo "$out" | grep -qx 'user=/O=Orvane Test/CN=alice' || fail "FakeBasicAuth user ($byworker): $out"
  echo "$out" | grep -q '^cipher=.' || fail "no SSL_CIPHER ($byworker): $out"
  echo "$out" | grep -qx 'keysize=\(128\|256\)' || fail "SSL_CIPHER_USEKEYSIZE ($byworker): $out"
  echo "$out" | grep -qx 'session=[0-9A-F]*' || fail "SSL_SESSION_ID ($byworker): $out"
  echo "$out" | grep -qx 'cert=-----BEGIN CERTIFICATE-----' || fail "SSL_CLIENT_CERT ($byworker): $out"
  # The client's own credentials win over the certificate's; no section checked them here, so the
  # program is told no user (a header alone names nobody), least of all the certificate's.
  out=$(get --cert "$P/alice.pem" --key "$P/alice.key" -u bob:pw "$URL") || fail "request with credentials ($byworker)"
  echo "$out" | grep -qx 'user=' || fail "own unchecked Authorization named a user ($byworker): $out"
  get "$URL" > /dev/null 2>&1 && fail "a client without certificate was served ($byworker)"
  get --cert "$P/mallory.pem" --key "$P/mallory.key" "$URL" > /dev/null 2>&1 &&
    fail "a certificate of another CA was served ($byworker)"
  # Optional without CA: a self-signed certificate is taken and its subject is the user.
  out=$(get --cert "$P/self.pem" --key "$P/self.key" "$OPT") ||
    fail "VerifyClient 3 refused a self-signed certificate ($byworker)"
  echo "$out" | grep -qx 'user=/CN=selfie' || fail "VerifyClient 3 user ($byworker): $out"
  out=$(get "$OPT") || fail "VerifyClient 3 refused a client without certificate"
  echo "$out" | grep -qx 'user=' || fail "a user without certificate ($byworker): $out"
  # The key size travels only with StdEnvVars.
  echo "$out" | grep -qx 'keysize=' || fail "TLS variables without StdEnvVars ($byworker): $out"
  node_halt
done
node_check_clean
echo "PASS: $TEST_NAME"
