#!/usr/bin/env bash
# A client that offers only TLS 1.1, which the node does not speak, is refused with the alert for
# a refused version (70 "protocol version"), not with an internal error; a TLS 1.2 client on the
# same port is still served.
TEST_NAME="TLS handshake refuses an old version with the protocol-version alert"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/tls_env.bash"
command -v curl > /dev/null || fail "curl is not installed"

# The local OpenSSL must be able to send a TLS 1.1 hello at all (some builds cannot).
OLD=(-tls1_1 -cipher DEFAULT@SECLEVEL=0)
openssl s_client -help 2>&1 | grep -q -- '-tls1_1' || skip "this openssl s_client has no -tls1_1"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$P/node.key" -out "$P/node.pem" \
  -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 2> /dev/null || fail "certificate not made"
mkdir -p "$T/docs"
echo "tls page" > "$T/docs/index.html"
NODE_EXTRA='SslFlag = Y, SslName = "snode",'
NODE_SECTIONS="*SSL
snode       CertificateFile = \"$P/node.pem\", CertificateKeyFile = \"$P/node.key\""
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"

timeout 10 openssl s_client "${OLD[@]}" -connect "127.0.0.1:$PORT" < /dev/null > "$T/old.out" 2>&1
# A client that could not even build its hello reports no alert from the peer.
if grep -qi "no protocols available\|no ciphers available" "$T/old.out"; then
  skip "the local OpenSSL cannot send a TLS 1.1 hello: $(grep -i available "$T/old.out" | head -1)"
fi
grep -q "alert protocol version" "$T/old.out" ||
  fail "a TLS 1.1 client did not get the protocol-version alert: $(grep -i alert "$T/old.out" | head -3)"
grep -q "alert internal error" "$T/old.out" && fail "a TLS 1.1 client got an internal-error alert"

page=$(curl -s --max-time 10 --cacert "$P/node.pem" --tls-max 1.2 "https://127.0.0.1:$PORT/index.html") ||
  fail "TLS 1.2 after the refusal: curl failed"
[ "$page" = "tls page" ] || fail "TLS 1.2 after the refusal: '$page'"
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
