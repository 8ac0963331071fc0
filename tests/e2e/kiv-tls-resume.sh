#!/usr/bin/env bash
# TLS protocol choice and session resumption on a node without HTTP/2: a client offering only
# "http/1.1" by ALPN gets it chosen (as does one offering "h2" and "http/1.1"; "h2" alone gets no
# answer); a session (TLS 1.2 and TLS 1.3 tickets) resumes on the next connection, also after
# the handler that issued it was killed and restarted by the manager: every handler of the node
# seals tickets with keys derived from the node's secret. A full TLS 1.3 handshake brings one
# ticket, and a resumed TLS 1.3 session a new one.
TEST_NAME="TLS ALPN and session resumption across handlers"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/tls_env.bash"
command -v openssl > /dev/null || fail "openssl is not installed"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$P/node.key" -out "$P/node.pem" \
  -days 2 -subj /CN=node.test -addext subjectAltName=IP:127.0.0.1 2> /dev/null || fail "certificate not made"
mkdir -p "$T/docs"
echo "tls index page" > "$T/docs/index.html"
NODE_EXTRA='SslFlag = Y, SslName = "snode",'
NODE_SECTIONS="*SSL
snode       CertificateFile = \"$P/node.pem\", CertificateKeyFile = \"$P/node.key\""
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"

# client ARGS...: one TLS connection sending a request; its s_client report.
client() {
  printf 'GET /index.html HTTP/1.0\r\n\r\n' |
    timeout 10 openssl s_client -connect "127.0.0.1:$PORT" -CAfile "$P/node.pem" -ign_eof "$@" 2>&1
}

for offer in http/1.1 h2,http/1.1; do
  got=$(client -alpn "$offer" | sed -n 's/^ALPN protocol: //p')
  [ "$got" = http/1.1 ] || fail "ALPN $offer: chosen '${got:-none}', not http/1.1"
done
client -alpn h2 | grep -q '^No ALPN negotiated' || fail "ALPN h2 alone on a node without HTTP/2: something was chosen"

for v in tls1_2 tls1_3; do
  rm -f "$T/sess.pem"
  first=$(client "-$v" -sess_out "$T/sess.pem" -msg)
  echo "$first" | grep -q 'tls index page' || fail "$v: first connection got no page"
  # One TLS 1.3 ticket a handshake: each resumption renews the ticket it used.
  if [ "$v" = tls1_3 ]; then
    n=$(echo "$first" | grep -ac '^<<< .*NewSessionTicket')
    [ "$n" = 1 ] || fail "tls1_3: a full handshake brought $n tickets, not 1"
  fi
  [ -s "$T/sess.pem" ] || fail "$v: no session saved"
  out=$(client "-$v" -sess_in "$T/sess.pem" -msg)
  echo "$out" | grep -q '^Reused' || fail "$v: session not resumed by the same handler"
  # A TLS 1.3 client uses a ticket once: a resumed connection that brings no new one leaves the
  # client's next connection a full handshake.
  if [ "$v" = tls1_3 ]; then
    echo "$out" | grep -aq 'NewSessionTicket' || fail "tls1_3: a resumed connection brought the client no new ticket"
  fi
  old=$(kiv_pids | head -1)
  kill -9 "$old"
  wait_until 60 '[ "$(kiv_pids | wc -l)" = 1 ] && [ "$(kiv_pids | head -1)" != "$old" ]' || fail "the handler was not restarted"
  wait_until 20 'client | grep -q "tls index page"' || fail "$v: the restarted handler serves no page"
  out=$(client "-$v" -sess_in "$T/sess.pem")
  echo "$out" | grep -q 'tls index page' || fail "$v: no page with the saved session"
  echo "$out" | grep -q '^Reused' || fail "$v: a session of the killed handler is not resumed by its successor"
done
node_halt
echo "PASS: $TEST_NAME"
