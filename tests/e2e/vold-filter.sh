#!/usr/bin/env bash
# ISAPI filters in the SSI server: a header a filter adds at PREPROC_HEADERS is seen by the page;
# a filter that refuses at AUTHENTICATION answers with its own status; URL_MAP serves another
# page for a URL whose own page does not exist, without asking the page to be executable.
TEST_NAME="ISAPI filters in the SSI server"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

VOLD=$B/vold/vold
FILTER=$B/tests/unit/modules/filter_e2e.so
[ -x "$VOLD" ] || fail "vold is not built"
[ -f "$FILTER" ] || fail "the test filter is not built"
command -v curl > /dev/null || fail "curl is missing"
ln -sf "$VOLD" "$T/bin/vold"
install -m 755 "$FILTER" "$T/filter.so"

NODE_SECTIONS="
*FILTER
ef          RealPath = \"$T/filter.so\"

*SVRGROUP
ssigrp      SvrType = SSI,
            Filter = \"ef\"

*SERVER
ssisvr      SvgName = ssigrp,
            MinProc = 1,
            MaxProc = 1

*EXT
shtml       Extension = \"shtml\",
            MimeType = \"text/html\",
            SvrType = SSI,
            SvrName = ssisvr"
node_config 1

mkdir -p "$T/docs/s"
printf 'page sees X-Filter=<!--#echo var="HTTP_X_FILTER" -->\n' > "$T/docs/s/show.shtml"
printf 'target page for <!--#echo var="DOCUMENT_URI" -->\n' > "$T/docs/s/target.shtml"
chmod 644 "$T/docs/s/"*.shtml

node_boot
script_server_ready ssisvr
U="http://127.0.0.1:$PORT"

wait_until 20 '[ "$(curl -s -o /dev/null -w "%{http_code}" --max-time 5 "$U/s/show.shtml")" = 200 ]' ||
  fail "the SSI server never answered"
out=$(curl -s --max-time 10 "$U/s/show.shtml")
[ "$out" = "page sees X-Filter=pre" ] || fail "the PREPROC_HEADERS header did not reach the page: $out"

code=$(curl -s -o "$T/body" -w '%{http_code}' --max-time 10 -H 'X-Deny: 1' "$U/s/show.shtml")
[ "$code" = 403 ] || fail "AUTHENTICATION refusal: want 403, got $code: $(cat "$T/body")"
[ "$(cat "$T/body")" = "refused by filter" ] || fail "the filter's own reply was not sent: $(cat "$T/body")"

out=$(curl -s --max-time 10 "$U/s/mapme.shtml")
[ "$out" = "target page for /s/mapme.shtml" ] || fail "URL_MAP did not choose the page: $out"

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
