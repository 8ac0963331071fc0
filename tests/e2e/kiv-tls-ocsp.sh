#!/usr/bin/env bash
# OCSP stapling (SSLStapling Y): a client asking for certificate status gets the answer of the
# responder named in the server certificate (openssl ocsp on loopback), asked again for each
# handshake; a client that does not ask gets none; with the responder gone the handshake still
# succeeds, without a staple. A PROXY_SSL section with SSLStapling and a client certificate
# serves its route to a TLS back end without asking the responder.
TEST_NAME="TLS OCSP stapling"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/tls_env.bash"

OPORT=$(free_ports 1) || fail "no free port"
tls_ca ca ovtest-ca
tls_leaf node /CN=node.test ca "subjectAltName=IP:127.0.0.1
authorityInfoAccess=OCSP;URI:http://127.0.0.1:$OPORT/"
# The responder knows the certificate as valid.
serial=$(openssl x509 -in "$P/node.pem" -noout -serial | cut -d= -f2)
printf 'V\t%s\t\t%s\tunknown\t/CN=node.test\n' "$(date -u -d '+2 days' +%y%m%d%H%M%SZ)" "$serial" > "$P/index.txt"
# The responder: a loopback HTTP server that answers each POSTed request with openssl ocsp and
# counts the requests.
cat > "$T/responder.py" <<'PY'
import http.server, subprocess, sys
port, pki, count = int(sys.argv[1]), sys.argv[2], sys.argv[3]
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        req = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        out = subprocess.run(["openssl", "ocsp", "-index", pki + "/index.txt", "-CA", pki + "/ca.pem",
                              "-rsigner", pki + "/ca.pem", "-rkey", pki + "/ca.key", "-reqin", "/dev/stdin",
                              "-respout", "/dev/stdout"], input=req, capture_output=True).stdout
        with open(count, "a") as f:
            f.write("request\n")
        self.send_response(200)
        self.send_header("Content-Type", "application/ocsp-response")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def log_message(self, *a):
        pass
http.server.HTTPServer(("127.0.0.1", port), H).serve_forever()
PY
python3 "$T/responder.py" "$OPORT" "$P" "$T/ocsp.count" > "$T/ocsp.out" 2>&1 &
OCSP_PID=$!
wait_until 50 "ss -ltn '( sport = :$OPORT )' | grep -q $OPORT" || fail "the OCSP responder did not start"

# A TLS back end for a reverse-proxy route whose PROXY_SSL section staples too: its client
# certificate names the responder, but back-end handshakes never ask for a status.
UPSTREAM_CERT=$P/node.pem UPSTREAM_KEY=$P/node.key upstream_start
NODE_EXTRA='SslFlag = Y, SslName = "snode",'
NODE_SECTIONS="*SSL
snode       CertificateFile = \"$P/node.pem\", CertificateKeyFile = \"$P/node.key\",
            CACertificateFile = \"$P/ca.pem\", SSLStapling = Y

*PROXY_SSL
pstaple     Verify = 1, CACertificateFile = \"$P/ca.pem\", CertificateFile = \"$P/node.pem\",
            CertificateKeyFile = \"$P/node.key\", SSLStapling = Y

*REVERSE_PROXY
app         PathPrefix = \"/app\", ServerPathPrefix = \"/svc\", ServerAddress = \"127.0.0.1:$UP\",
            ProxySslFlag = Y, ProxySslName = \"pstaple\""
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"

hello() { # s_client options
  timeout 20 openssl s_client -connect "127.0.0.1:$PORT" -CAfile "$P/ca.pem" "$@" < /dev/null 2> /dev/null
}
for i in 1 2; do
  out=$(hello -status) || fail "handshake $i with a status request failed"
  echo "$out" | grep -q "OCSP Response Status: successful" || fail "no staple on handshake $i: $(echo "$out" | head -20)"
  echo "$out" | grep -q "Cert Status: good" || fail "the responder's answer is not the one stapled ($i)"
  [ "$(wc -l < "$T/ocsp.count")" = "$i" ] || fail "handshake $i did not ask the responder"
done
out=$(hello) || fail "handshake without status request failed"
echo "$out" | grep -q "OCSP Response Status" && fail "a staple without a status request"
[ "$(wc -l < "$T/ocsp.count")" = 2 ] || fail "the responder was asked without a status request"

out=$(curl -s --max-time 10 --cacert "$P/ca.pem" "https://127.0.0.1:$PORT/app/x")
[ "$out" = ok ] || fail "the route to the TLS back end with a stapling PROXY_SSL section: '$out'"
grep -q " TLS " "$ULOG" || fail "the back end saw no TLS handshake: $(cat "$ULOG")"
[ "$(wc -l < "$T/ocsp.count")" = 2 ] || fail "a back-end handshake asked the responder"

# Without a responder the handshake goes on without a staple.
kill "$OCSP_PID"
wait "$OCSP_PID" 2> /dev/null
out=$(hello -status) || fail "handshake without responder failed"
echo "$out" | grep -q "OCSP response: no response sent" || fail "a staple without responder: $(echo "$out" | head -20)"
echo "$out" | grep -q "Verify return code: 0" || fail "the handshake without responder did not verify"
node_halt
kill "$UPID"
wait "$UPID" 2> /dev/null
node_check_clean
echo "PASS: $TEST_NAME"
