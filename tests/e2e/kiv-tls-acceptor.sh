#!/usr/bin/env bash
# TLS handshakes on acceptor threads (a handler that owns its listening socket, AcceptorThreads 2):
# clients with a certificate of the configured CA are served, several at once, and the
# certificate's subject reaches the program as its user (FakeBasicAuth) just as for handshakes
# on the loop; a client without certificate is refused; a client that sends nothing loses its
# connection after two receive time-outs of 3 seconds.
TEST_NAME="TLS handshakes on acceptor threads"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/tls_env.bash"

tls_ca ca ovtest-ca
tls_leaf node /CN=node.test ca
tls_leaf alice /CN=alice ca extendedKeyUsage=clientAuth

KIV_THREAD_EXTRA=", AcceptorThreads = 2"
NODE_EXTRA='ReusePortFlag = Y, SslFlag = Y, SslName = "snode",'
CGI_SECTIONS="
*SSL
snode       CertificateFile = \"$P/node.pem\", CertificateKeyFile = \"$P/node.key\",
            CACertificateFile = \"$P/ca.pem\", VerifyClient = 2, FakeBasicAuth = Y"
cgi_node
cgi who.cgi <<'EOS'
#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\nuser=%s\n' "$REMOTE_USER"
EOS
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
KPID=$(kiv_pids)
wait_until 20 'ss -Hltnp "sport = :$PORT" | grep -q "pid=$KPID,"' || fail "the handler does not own port $PORT"
script_server_ready cgisvr

URL="https://127.0.0.1:$PORT/cgi-bin/who.cgi"
get() { curl -s --max-time 15 --cacert "$P/ca.pem" "$@"; }
out=$(get --cert "$P/alice.pem" --key "$P/alice.key" "$URL") || fail "a client with a certificate was refused"
[ "$out" = "user=/CN=alice" ] || fail "FakeBasicAuth through an acceptor thread: '$out'"
# Three at once: two acceptor threads, the third taken by the loop.
for i in 1 2 3; do
  get --cert "$P/alice.pem" --key "$P/alice.key" "$URL" > "$T/par.$i" &
done
wait_until 200 '[ "$(cat "$T"/par.* | grep -c "user=/CN=alice")" = 3 ]' ||
  fail "parallel clients: $(cat "$T"/par.*)"
get "$URL" > /dev/null 2>&1 && fail "a client without certificate was served"

# A client that sends nothing is closed after two 3-second receive time-outs.
secs=$(python3 - "$PORT" <<'PY'
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.settimeout(30)
t = time.monotonic()
try:
    s.recv(1)
except OSError:
    pass
print(int(time.monotonic() - t))
PY
)
[ "$secs" -ge 5 ] && [ "$secs" -le 12 ] || fail "a silent client was closed after ${secs}s"
out=$(get --cert "$P/alice.pem" --key "$P/alice.key" "$URL") || fail "no client served after the silent one"
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
