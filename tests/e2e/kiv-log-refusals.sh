#!/usr/bin/env bash
# Refusals an operator looks for leave an error-log line while the node runs: a login refused for
# its password or its unknown user names the user and the client, while a request without
# credentials that only meets its challenge and a login that succeeds leave none; a TLS handshake
# the node refuses (a client that offers only TLS 1.1) names the client's address and the reason.
TEST_NAME="refused logins and handshakes in the error log"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/tls_env.bash"
command -v curl > /dev/null || fail "curl is not installed"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$P/node.key" -out "$P/node.pem" \
  -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 2> /dev/null || fail "certificate not made"
mkdir -p "$T/docs/b"
echo "secret" > "$T/docs/b/f.txt"
printf 'u:%s:\n' "$(openssl passwd -apr1 -salt abcdefgh pw)" > "$T/users"
NODE_EXTRA='SslFlag = Y, SslName = "snode", ErrorLog = "errlog",'
NODE_SECTIONS="*SSL
snode       CertificateFile = \"$P/node.pem\", CertificateKeyFile = \"$P/node.key\"

*LOGGING
errlog      FileName = \"$T/log/error.log\",
            Format = \"error\"

*AUTHENT
bas         Type = \"Basic\",
            UserFile = \"$T/users\"

*DIRECTORY
bdir        Directory = \"$T/docs/b/\",
            AuthentName = \"bas\""
node_config 1
node_boot
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
U="https://127.0.0.1:$PORT"
code() { curl -s -o /dev/null -w '%{http_code}' --max-time 10 --cacert "$P/node.pem" "$@"; }
errlines() { cat "$T/log/error.log" 2> /dev/null; }

[ "$(code "$U/b/f.txt")" = 401 ] || fail "no credentials: not 401"
[ "$(code -u u:pw "$U/b/f.txt")" = 200 ] || fail "the right password: not 200"
[ "$(code -u u:wrong "$U/b/f.txt")" = 401 ] || fail "a wrong password: not 401"
wait_until 5 'errlines | grep -q "ERR-00190.*{user=u}"' ||
  fail "no error-log line for the refused login of u: $(errlines)"
[ "$(errlines | grep -c ERR-00190)" = 1 ] ||
  fail "only the refused login is logged (not the challenge, not the success): $(errlines)"
errlines | grep "ERR-00190" | grep -q "CLIENT(127.0.0.1)" || fail "the refused login does not name the client: $(errlines)"

[ "$(code -u nobody:pw "$U/b/f.txt")" = 401 ] || fail "an unknown user: not 401"
wait_until 5 'errlines | grep -q "ERR-00190.*{user=nobody}"' || fail "no error-log line for the unknown user: $(errlines)"

# A client that offers only TLS 1.1: openssl sends its hello where the local build still may (a
# legacy security level); where it may not, a hello made by hand is sent, which the node refuses
# on its version before any key exchange, so that it needs no cryptography. Only when neither
# can be sent is the check skipped, after the checks above.
refused_by=
if openssl s_client -help 2>&1 | grep -q -- '-tls1_1'; then
  timeout 10 openssl s_client -tls1_1 -cipher DEFAULT@SECLEVEL=0 -connect "127.0.0.1:$PORT" < /dev/null > "$T/old.out" 2>&1
  grep -qi "alert" "$T/old.out" && refused_by=openssl
fi
if [ -z "$refused_by" ]; then
  command -v python3 > /dev/null || {
    node_halt
    node_check_clean
    skip "neither openssl nor python3 can send a TLS 1.1 hello here; the refused handshake is not checked"
  }
  # The hello of tls_refused_hello.py: TLS 1.1 suites, no key exchange needed; the answer must be
  # a fatal alert record.
  got=$(timeout 15 python3 "$OV_SOURCE_DIR/tests/e2e/lib/tls_refused_hello.py" "$PORT" old-version old.example 2>&1)
  case $got in alert\ 2\ *) ;; *) fail "the node did not refuse a TLS 1.1 hello with an alert: $got" ;; esac
  refused_by=python3
fi
wait_until 5 'errlines | grep -q "CLIENT(127\.0\.0\.1).*KIV-00260\] SSL. Error: Handshake refused. reason=unsupported protocol"' ||
  fail "no error-log line for the TLS 1.1 handshake refused ($refused_by's hello): $(errlines)"
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
