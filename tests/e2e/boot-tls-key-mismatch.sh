#!/usr/bin/env bash
# A boot that fails because the SSL section's key does not match its certificate: the handler's
# fatal line on the boot tool's terminal names the section, the key file and the reason, the boot
# ends with status 1, and once the shutdown it ran is over the node leaves nothing behind: no
# process, no segment, and no file in its path directory (the listener's socket "pyld" among
# them, which the killed listener could not remove itself).
TEST_NAME="a boot refused for a mismatched key names it and leaves nothing"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/tls_env.bash"

for k in node other; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$P/$k.key" -out "$P/$k.pem" \
    -days 2 -subj /CN=localhost 2> /dev/null || fail "certificate $k not made"
done
NODE_EXTRA='SslFlag = Y, SslName = "snode",'
NODE_SECTIONS="*SSL
snode       CertificateFile = \"$P/node.pem\", CertificateKeyFile = \"$P/other.key\""
node_config 1
rc=0
( cd "$T" && timeout 60 "$T/bin/stenk" > "$T/boot.out" 2>&1 < /dev/null ) || rc=$?
[ "$rc" = 1 ] || fail "the boot with a mismatched key ended with $rc, not 1: $(tail -5 "$T/boot.out")"
line=$(grep "\[KIV-00011\] Failed to initialize SSL/TLS. " "$T/boot.out") ||
  fail "no KIV-00011 on the boot's terminal: $(cat "$T/boot.out")"
grep -q "SSL=snode" <<< "$line" || fail "KIV-00011 does not name the SSL section: $line"
grep -q "file=$P/other.key" <<< "$line" || fail "KIV-00011 does not name the key file: $line"
grep -q "does not match the certificate $P/node.pem" <<< "$line" || fail "KIV-00011 does not say why: $line"
wait_until 30 'grep -q "HALST: Orvane is down" "$T/boot.out"' || fail "the boot's shutdown did not end: $(tail -5 "$T/boot.out")"
wait_until 15 '[ -z "$(run_pids)" ]' || fail "processes left after the failed boot"
wait_until 10 '[ -z "$(ls -A "$T/path" 2> /dev/null)" ]' ||
  fail "the failed boot left files in its path directory: $(ls -la "$T/path")"
kiv_lines | grep -q "\[KIV-00521\] SSL. Private key does not match the certificate public key. key=$P/other.key" ||
  fail "the system log's KIV-00521 does not name the key: $(kiv_lines | grep KIV-00521)"
node_check_clean
echo "PASS: $TEST_NAME"
