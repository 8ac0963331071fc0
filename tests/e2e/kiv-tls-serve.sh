#!/usr/bin/env bash
# TLS on a client port with real clients: curl with the test CA gets the page and a 1 MB file
# byte for byte, with handshakes and I/O on workers (SslHandshakeByWorker Y) and with the
# handshake on the event loop (N); two virtual hosts on the TLS port answer with their own
# certificate by server name (no name or an unknown one gets the port's: the first virtual host
# listening there), also when the client's hello arrives in pieces; a client that trusts nothing
# is refused;
# static files the handler sends itself go out whole through the TLS writer: a warm 1 MB file twice
# on one connection, a small one, 64 KB and a few bytes past 1 MB on one connection, HEAD, a reader slower than the handler, a file cut short under a
# reply (the handler lives on), each GET's access-log byte count (%O) equal to what curl got;
# a certificate/key mismatch stops the handler's start.
TEST_NAME="TLS on a client port"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"
command -v openssl > /dev/null || fail "openssl is not installed"
command -v python3 > /dev/null || fail "python3 is not installed"

# A test CA and leaf certificates for the node and two virtual hosts (RSA, and ECDSA for b).
P=$T/pki
mkdir -p "$P"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$P/ca.key" -out "$P/ca.pem" -days 2 -subj /CN=ovtest-ca \
  2> /dev/null || fail "CA not made"
leaf() { # name cn keyopt...
  local name=$1 cn=$2
  shift 2
  openssl req -newkey "$@" -nodes -keyout "$P/$name.key" -out "$P/$name.csr" -subj "/CN=$cn" 2> /dev/null &&
    printf 'subjectAltName=DNS:%s,IP:127.0.0.1\n' "$cn" > "$P/$name.ext" &&
    openssl x509 -req -in "$P/$name.csr" -CA "$P/ca.pem" -CAkey "$P/ca.key" -CAcreateserial -days 2 \
      -extfile "$P/$name.ext" -out "$P/$name.pem" 2> /dev/null || fail "certificate $name not made"
}
leaf node node.test rsa:2048
leaf a a.test rsa:2048
leaf b b.test ec -pkeyopt ec_paramgen_curve:prime256v1

mkdir -p "$T/docs"
head -c 1048576 /dev/urandom > "$T/docs/big.bin"
echo "tls index page" > "$T/docs/index.html"
head -c 612 /dev/urandom > "$T/docs/small.bin"
for size in 65536 1048581; do head -c $size /dev/urandom > "$T/docs/f$size.bin"; done
head -c 8388608 /dev/urandom > "$T/docs/slow.bin"
fsum() { sha256sum "$1" | cut -d' ' -f1; }
# The access-log record of the n-th request (1-based), once it is written.
alog_record() { wait_until 10 "[ \$(alog_lines) -ge $1 ]" && sed -n "${1}p" "$T/log/access.log"; }
# check_O REQUEST_NUMBER "HEADER_BYTES BODY_BYTES" WHAT: the record's %O is what the client got.
check_O() {
  local rec
  rec=$(alog_record "$1") || fail "$3: no access-log record"
  [ "$(cut -d' ' -f3 <<< "$rec")" = "$(( ${2% *} + ${2#* } ))" ] || fail "$3: %O in '$rec', the client got $2"
}

# subject_of HOST [SERVERNAME]: the CN of the certificate the port shows.
subject_of() {
  local sni=()
  [ -n "${2:-}" ] && sni=(-servername "$2")
  openssl s_client -connect "127.0.0.1:$PORT" "${sni[@]}" -CAfile "$P/ca.pem" < /dev/null 2> /dev/null |
    sed -n 's/^subject=.*CN *= *//p' | head -1
}

run_node() { # handshake-by-worker Y|N
  KIV_THREAD_EXTRA=", SslHandshakeByWorker = $1"
  NODE_EXTRA='SslFlag = Y, SslName = "snode", Logging = "acc",'
  NODE_SECTIONS="*LOGGING
acc         FileName = \"$T/log/access.log\",
            Format = \"%>s %b %O %r\"

*SSL
snode       CertificateFile = \"$P/node.pem\", CertificateKeyFile = \"$P/node.key\"
sa          CertificateFile = \"$P/a.pem\", CertificateKeyFile = \"$P/a.key\"
sb          CertificateFile = \"$P/b.pem\", CertificateKeyFile = \"$P/b.key\""
  node_config 1
  cat >> "$T/config/orvane.m" <<CFG

*VHOST
va          HostName = "a.test", Listen = "127.0.0.1:$PORT", SslFlag = Y, SslName = "sa"
vb          HostName = "b.test", HostAlias = "*.b.test", Listen = "127.0.0.1:$PORT", SslFlag = Y, SslName = "sb"
CFG
  ( cd "$T/config" && ORVANEDIR=$T "$GRAMC" -i orvane.m -o ovconfig > "$T/gramc.out" 2>&1 )
  grep -q "Successfully created" "$T/gramc.out" || fail "gramc refused the node: $(cat "$T/gramc.out")"
  node_boot
  wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered ($1)"
  wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open ($1)"
}

for byworker in Y N; do
  run_node $byworker
  URL="https://127.0.0.1:$PORT"
  page=$(curl -s --max-time 10 --cacert "$P/ca.pem" "$URL/") || fail "page ($byworker): curl failed"
  [ "$page" = "tls index page" ] || fail "page ($byworker): '$page'"
  curl -s --max-time 20 --cacert "$P/ca.pem" "$URL/big.bin" | cmp - "$T/docs/big.bin" ||
    fail "1 MB file ($byworker) differs"
  # Several requests on one kept-alive connection.
  n=$(curl -s --max-time 20 --cacert "$P/ca.pem" "$URL/index.html" "$URL/index.html" "$URL/index.html" | grep -c 'tls index page')
  [ "$n" = 3 ] || fail "keep-alive ($byworker): $n pages of 3"
  # A client that does not trust the test CA gets no page.
  curl -s --max-time 10 "$URL/" > /dev/null 2>&1 && fail "an untrusting client was served ($byworker)"
  # Server names pick the virtual hosts' certificates, on the loop and on workers.
  [ "$(subject_of "$PORT")" = a.test ] || fail "no name ($byworker): $(subject_of "$PORT")"
  [ "$(subject_of "$PORT" a.test)" = a.test ] || fail "a.test ($byworker): $(subject_of "$PORT" a.test)"
  [ "$(subject_of "$PORT" B.TEST)" = b.test ] || fail "B.TEST ($byworker): $(subject_of "$PORT" B.TEST)"
  [ "$(subject_of "$PORT" x.b.test)" = b.test ] || fail "alias x.b.test ($byworker): $(subject_of "$PORT" x.b.test)"
  [ "$(subject_of "$PORT" other.test)" = a.test ] || fail "unknown name ($byworker): $(subject_of "$PORT" other.test)"
  page=$(curl -s --max-time 10 --cacert "$P/ca.pem" --resolve "b.test:$PORT:127.0.0.1" "https://b.test:$PORT/") ||
    fail "b.test page ($byworker): curl failed"
  [ "$page" = "tls index page" ] || fail "b.test page ($byworker): '$page'"
  # A hello that arrives in pieces (one byte, a few, the rest) still completes, and the server name
  # in its last piece still picks b.test's certificate.
  got=$(python3 "$OV_SOURCE_DIR/tests/e2e/lib/tls_hello_pieces.py" "$PORT" "$P/ca.pem" b.test /index.html 2>&1) ||
    fail "hello in pieces ($byworker): $got"
  [ "$got" = "b.test
tls index page" ] || fail "hello in pieces ($byworker): '$got'"
  # Static bodies the handler sends itself: the 1 MB file is in the page cache and, after the
  # first GET, in the open-file cache too.
  n=$(alog_lines)
  curl -s --max-time 20 --cacert "$P/ca.pem" -o "$T/got1" -o "$T/got2" \
    -w '%{num_connects} %{size_header} %{size_download}\n' "$URL/big.bin" "$URL/big.bin" > "$T/conns" ||
    fail "warm file twice ($byworker): curl failed"
  for g in got1 got2; do
    [ "$(fsum "$T/$g")" = "$(fsum "$T/docs/big.bin")" ] || fail "warm file ($byworker): $g differs"
  done
  [ "$(awk '{c += $1} END {print c}' "$T/conns")" = 1 ] || fail "warm file ($byworker): two GETs, not one connection"
  check_O $((n + 1)) "$(sed -n '1s/^[0-9]* //p' "$T/conns")" "warm file, first GET ($byworker)"
  check_O $((n + 2)) "$(sed -n '2s/^[0-9]* //p' "$T/conns")" "warm file, second GET ($byworker)"
  got=$(curl -s --max-time 10 --cacert "$P/ca.pem" -o "$T/small" -w '%{size_header} %{size_download}' "$URL/small.bin")
  [ "$(fsum "$T/small")" = "$(fsum "$T/docs/small.bin")" ] || fail "612 B file ($byworker) differs"
  check_O $((n + 3)) "$got" "612 B file ($byworker)"
  # Writes of several records, whose records go to the socket together: a body that ends on a
  # record's edge and one just past a megabyte, on one connection.
  n=$(alog_lines)
  curl -s --max-time 20 --cacert "$P/ca.pem" -o "$T/g65536" -o "$T/g1048581" \
    -w '%{num_connects} %{size_header} %{size_download}\n' "$URL/f65536.bin" "$URL/f1048581.bin" > "$T/conns" ||
    fail "64 KB and 1 MB + 5 ($byworker): curl failed"
  for size in 65536 1048581; do
    [ "$(fsum "$T/g$size")" = "$(fsum "$T/docs/f$size.bin")" ] || fail "$size B file ($byworker) differs"
  done
  check_O $((n + 1)) "$(sed -n '1s/^[0-9]* //p' "$T/conns")" "64 KB file ($byworker)"
  check_O $((n + 2)) "$(sed -n '2s/^[0-9]* //p' "$T/conns")" "1 MB + 5 file ($byworker)"
  head=$(curl -s --max-time 10 --cacert "$P/ca.pem" -I "$URL/big.bin" | tr -d '\r')
  grep -q '^Content-Length: 1048576$' <<< "$head" || fail "HEAD ($byworker): $head"
  [ -z "$(curl -s --max-time 5 --cacert "$P/ca.pem" -X HEAD "$URL/big.bin")" ] || fail "HEAD ($byworker) had a body"
  # A reader slower than the handler: the socket fills, the write waits for the client and resumes
  # with the bytes the TLS library held; every byte arrives and is counted.
  n=$(alog_lines)
  got=$(curl -s --max-time 30 --limit-rate 2M --cacert "$P/ca.pem" -o "$T/slow" \
    -w '%{size_header} %{size_download}' "$URL/slow.bin") || fail "slow reader ($byworker): curl failed"
  [ "$(fsum "$T/slow")" = "$(fsum "$T/docs/slow.bin")" ] || fail "slow reader ($byworker): body differs"
  check_O $((n + 1)) "$got" "slow reader ($byworker)"
  # A file cut short under a reply in progress: the reply ends early, the handler lives on.
  head -c 33554432 /dev/urandom > "$T/docs/shrink.bin"
  rm -f "$T/shrunk"
  kiv=$(kiv_pids)
  curl -s --max-time 20 --limit-rate 1M --cacert "$P/ca.pem" -o "$T/shrunk" "$URL/shrink.bin" &
  CURL=$!
  wait_until 10 '[ "$(stat -c %s "$T/shrunk" 2> /dev/null || echo 0)" -gt 0 ]' || fail "shrinking file ($byworker): no bytes"
  truncate -s 4096 "$T/docs/shrink.bin"
  wait_until 25 '! alive $CURL' || fail "shrinking file ($byworker): the reply never ended"
  rc=0
  wait $CURL 2> /dev/null || rc=$?
  [ "$rc" != 0 ] || fail "shrinking file ($byworker): the client saw a whole reply ($(stat -c %s "$T/shrunk") bytes)"
  [ "$(kiv_pids)" = "$kiv" ] || fail "shrinking file ($byworker): the handler did not live on"
  [ "$(curl -s --max-time 10 --cacert "$P/ca.pem" "$URL/index.html")" = "tls index page" ] ||
    fail "shrinking file ($byworker): no page afterwards"
  node_halt
done

# A key that does not belong to its certificate stops the handler's start.
sed -i "s|$P/node.key|$P/a.key|" "$T/config/orvane.m"
( cd "$T/config" && ORVANEDIR=$T "$GRAMC" -i orvane.m -o ovconfig > "$T/gramc.out" 2>&1 )
grep -q "Successfully created" "$T/gramc.out" || fail "gramc refused the mismatched node"
node_start
( cd "$T" && exec "$T/bin/kiv" -I "testdom_$$" -b $$ >> "$T/kiv.out" 2>&1 ) &
K0=$!
wait_until 20 '! alive $K0' || fail "the handler did not end after a mismatched key"
wait_until 10 'kiv_lines | grep -q "KIV-00521"' || fail "no KIV-00521 for a mismatched key: $(kiv_lines | tail -5)"
kiv_lines | grep -q "KIV-00011" || fail "no KIV-00011 for a failed TLS start: $(kiv_lines | tail -5)"
node_down
wait_until 15 '[ -z "$(run_pids)" ]' || fail "processes left after DOWN"
node_check_clean
echo "PASS: $TEST_NAME"
