#!/usr/bin/env bash
# HTTP/2 over TLS with many streams on one connection, their request records reaching the handler
# together: the handler's TLS library takes them in one read and holds the later ones, which no
# socket event announces, while a stream queued behind the one being served is started by a read
# event of its own. The client sends nothing more (its windows hold every reply), so only the
# handler can make itself read them. Sixteen GETs, two a record, are all answered, whether the
# records come with the client's last handshake flight or alone after the handshake; with
# handshakes on workers and on the loop.
TEST_NAME="HTTP/2 over TLS, many streams in records that arrive together"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v openssl > /dev/null || fail "openssl is not installed"
/usr/bin/python3 -c 'import h2.connection' 2> /dev/null || skip "python3-h2 is not installed"

mkdir -p "$T/docs"
# Larger than one frame: its reply is written over several turns, so the streams behind it queue.
head -c 40000 /dev/urandom > "$T/docs/f40k.bin"
source "$OV_SOURCE_DIR/tests/e2e/lib/h2_node.bash"

for byworker in Y N; do
  KIV_THREAD_EXTRA=", SslHandshakeByWorker = $byworker"
  h2_node_up
  for when in flight after; do
    got=$(timeout 30 /usr/bin/python3 "$OV_SOURCE_DIR/tests/e2e/lib/h2_tls_records.py" "$TLSPORT" "$P/node.pem" \
      $when 16 /f40k.bin 2>&1) || fail "sixteen streams, records with the $when ($byworker): $got"
    [ "$got" = "16 [40000]" ] || fail "sixteen streams, records with the $when ($byworker): '$got'"
  done
  node_halt
done
echo "PASS: $TEST_NAME"
