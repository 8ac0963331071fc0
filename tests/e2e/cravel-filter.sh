#!/usr/bin/env bash
# ISAPI filters in the CGI server: a header a filter adds at PREPROC_HEADERS reaches the CGI
# program; a filter that refuses at AUTHENTICATION answers with its own status and the program
# does not run; URL_MAP sends a URL to another program, even one whose own file does not exist;
# a filter another server group lists is not even tried by this server.
TEST_NAME="ISAPI filters in the CGI server"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"

FILTER=$B/tests/unit/modules/filter_e2e.so
[ -f "$FILTER" ] || fail "the test filter is not built"
cravel_link
install -m 755 "$FILTER" "$T/filter.so"
# Another group's filter, writable by the group: this server would refuse it if it ever tried.
install -m 775 "$FILTER" "$T/open-filter.so"

NODE_SECTIONS="
*FILTER
ef          RealPath = \"$T/filter.so\"
open        RealPath = \"$T/open-filter.so\"

*SVRGROUP
cgigrp      SvrType = CGI,
            Filter = \"ef\"
elsegrp     SvrType = CGI,
            Filter = \"open\"

*SERVER
cgisvr      SvgName = cgigrp,
            MinProc = 1,
            MaxProc = 1

*URI
cgiu        URI = \"/cgi-bin/\",
            SvrType = CGI,
            SvrName = cgisvr"
node_config 1

mkdir -p "$T/docs/cgi-bin"
cgi show.cgi <<'EOS'
#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\nshow X-Filter=%s\n' "$HTTP_X_FILTER"
EOS
cgi target.cgi <<'EOS'
#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\ntarget ran for %s\n' "$SCRIPT_NAME"
EOS

node_boot
script_server_ready cgisvr
U="http://127.0.0.1:$PORT"

wait_until 20 '[ "$(curl -s -o /dev/null -w "%{http_code}" --max-time 5 "$U/cgi-bin/show.cgi")" = 200 ]' ||
  fail "the CGI server never answered"
out=$(curl -s --max-time 10 "$U/cgi-bin/show.cgi")
[ "$out" = "show X-Filter=pre" ] || fail "the PREPROC_HEADERS header did not reach the program: $out"

code=$(curl -s -o "$T/body" -w '%{http_code}' --max-time 10 -H 'X-Deny: 1' "$U/cgi-bin/show.cgi")
[ "$code" = 403 ] || fail "AUTHENTICATION refusal: want 403, got $code: $(cat "$T/body")"
[ "$(cat "$T/body")" = "refused by filter" ] || fail "the filter's own reply was not sent: $(cat "$T/body")"

out=$(curl -s --max-time 10 "$U/cgi-bin/mapme.cgi")
[ "$out" = "target ran for /cgi-bin/mapme.cgi" ] || fail "URL_MAP did not choose the program: $out"
out=$(curl -s --max-time 10 "$U/cgi-bin/show.cgi")
[ "$out" = "show X-Filter=pre" ] || fail "a refused request spoiled the next one: $out"

node_halt
grep -rq 'open-filter.so' "$T"/log/ 2> /dev/null && fail "cravel tried another group's filter: $(grep -rh open-filter "$T"/log/)"
node_check_clean
echo "PASS: $TEST_NAME"
