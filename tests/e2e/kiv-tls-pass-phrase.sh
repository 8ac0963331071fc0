#!/usr/bin/env bash
# An encrypted private key: the handler opens it with the phrase of a pass-phrase file written by
# fassd (PassPhraseDialog "file:") and serves TLS, and no log holds the phrase; with a program
# (PassPhraseDialog "exec:") that prints a wrong phrase the handler's start fails with
# "Init: Pass phrase incorrect".
TEST_NAME="TLS keys opened with a pass phrase"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"
command -v openssl > /dev/null || fail "openssl is not installed"
FASSD=$B/admin/fassd/fassd
[ -x "$FASSD" ] || fail "fassd is not built"

P=$T/pki
mkdir -p "$P"
PHRASE=Tr0ub4dor-phrase
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$P/ca.key" -out "$P/ca.pem" -days 2 -subj /CN=ovtest-ca \
  2> /dev/null || fail "CA not made"
openssl req -newkey rsa:2048 -passout "pass:$PHRASE" -keyout "$P/node.key" -out "$P/node.csr" -subj /CN=node.test \
  2> /dev/null || fail "encrypted key not made"
grep -q ENCRYPTED "$P/node.key" || fail "the key is not encrypted"
printf 'subjectAltName=IP:127.0.0.1\n' > "$P/node.ext"
openssl x509 -req -in "$P/node.csr" -CA "$P/ca.pem" -CAkey "$P/ca.key" -CAcreateserial -days 2 \
  -extfile "$P/node.ext" -out "$P/node.pem" 2> /dev/null || fail "certificate not made"
"$FASSD" -p "$PHRASE" "$T/phrases" snode > /dev/null || fail "fassd did not write the pass-phrase file"
grep -q "$PHRASE" "$T/phrases" && fail "the pass-phrase file holds the phrase in the clear"
mkdir -p "$T/docs"
echo "phrase page" > "$T/docs/index.html"

configure() { # dialog
  NODE_EXTRA='SslFlag = Y, SslName = "snode",'
  NODE_SECTIONS="*SSL
snode       CertificateFile = \"$P/node.pem\", CertificateKeyFile = \"$P/node.key\",
            PassPhraseDialog = \"$1\""
  node_config 1
}

configure "file:$T/phrases"
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "the handler did not start with the pass-phrase file"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
page=$(curl -s --max-time 10 --cacert "$P/ca.pem" "https://127.0.0.1:$PORT/") || fail "curl failed"
[ "$page" = "phrase page" ] || fail "page: '$page'"
node_halt
grep -rqF "$PHRASE" "$T/log" "$T"/*.out 2> /dev/null && fail "the phrase reached a log"

# A program answering a wrong phrase: the key is not read and the handler does not start.
printf '#!/bin/sh\necho wrong-phrase-%s\n' "x" > "$T/ask"
chmod 755 "$T/ask"
configure "exec:$T/ask"
node_start
( cd "$T" && exec "$T/bin/kiv" -I "testdom_$$" -b $$ >> "$T/kiv.out" 2>&1 ) &
K0=$!
wait_until 20 '! alive $K0' || fail "the handler started with a wrong phrase"
wait_until 10 'kiv_lines | grep -q "Init: Pass phrase incorrect"' ||
  fail "no 'Init: Pass phrase incorrect': $(kiv_lines | tail -5)"
kiv_lines | grep -q "wrong-phrase" && fail "the program's answer reached the log"
node_down
wait_until 15 '[ -z "$(run_pids)" ]' || fail "processes left after DOWN"
node_check_clean
echo "PASS: $TEST_NAME"
