#!/usr/bin/env bash
# ISAPI filters in an application server: a node-level filter that refuses at AUTHENTICATION
# answers with its own status before any service runs; requests it lets through reach the
# service as before.
TEST_NAME="ISAPI filters in an application server"
source "$OV_SOURCE_DIR/tests/e2e/lib/nort_env.bash"

FILTER=$B/tests/unit/modules/filter_e2e.so
[ -f "$FILTER" ] || fail "the test filter is not built"
install -m 755 "$FILTER" "$T/filter.so"
NODE_EXTRA='Filter = "ef",'
NORT_SECTIONS="
*FILTER
ef          RealPath = \"$T/filter.so\""
nort_boot

code=$(curl -s -o "$T/body" -w '%{http_code}' --max-time 10 -H 'X-Deny: 1' "$U/app/svc1")
[ "$code" = 403 ] || fail "AUTHENTICATION refusal: want 403, got $code: $(cat "$T/body")"
[ "$(cat "$T/body")" = "refused by filter" ] || fail "the filter's own reply was not sent: $(cat "$T/body")"
out=$(curl -s --max-time 10 "$U/app/svc1/x?a=1")
grep -qxF 'param a=[1]' <<< "$out" || fail "a request the filter lets through must reach the service: $out"

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
