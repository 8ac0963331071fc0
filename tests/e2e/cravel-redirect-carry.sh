#!/usr/bin/env bash
# A header a CGI server's filter adds before an internal redirect reaches the client in the reply
# of the program the redirect leads to: the filter runs once, on the first request, and the
# redirected request is not shown to it again, so the line can only have been carried over.
TEST_NAME="header lines carried over a CGI internal redirect"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

CRAVEL=$B/cravel/cravel
[ -x "$CRAVEL" ] || fail "cravel is not built"
command -v curl > /dev/null || fail "curl is missing"
command -v cc > /dev/null || fail "cc is missing"
ln -sf "$CRAVEL" "$T/bin/cravel"

# A filter that adds one response line on PREPROC_HEADERS, built against the published header.
cat > "$T/carry.c" <<'EOC'
#include <string.h>
#include "httpfilt.h"
BOOL GetFilterVersion(HTTP_FILTER_VERSION *v) {
  v->dwFilterVersion = HTTP_FILTER_REVISION;
  strncpy(v->lpszFilterDesc, "carry", SF_MAX_FILTER_DESC_LEN);
  v->dwFlags = SF_NOTIFY_PREPROC_HEADERS;
  return TRUE;
}
DWORD HttpFilterProc(HTTP_FILTER_CONTEXT *pfc, DWORD type, VOID *n) {
  (void)n;
  if (type == SF_NOTIFY_PREPROC_HEADERS) pfc->AddResponseHeaders(pfc, (LPSTR) "X-Carried: first-hop\r\n", 0);
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
BOOL TerminateFilter(DWORD f) { (void)f; return TRUE; }
EOC
cc -shared -fPIC -I"$OV_SOURCE_DIR/usrinc" -o "$T/carry.so" "$T/carry.c" || fail "the test filter did not build"

NODE_SECTIONS="
*FILTER
carry       RealPath = \"$T/carry.so\"

*SVRGROUP
cgigrp      SvrType = CGI,
            Filter = \"carry\"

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
cgi() { cat > "$T/docs/cgi-bin/$1"; chmod 755 "$T/docs/cgi-bin/$1"; }
cgi other.cgi <<'EOS'
#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\nfrom other\n'
EOS
cgi local.cgi <<'EOS'
#!/bin/sh
printf 'Location: /cgi-bin/other.cgi\r\n\r\n'
EOS

node_boot
script_server_ready cgisvr
U="http://127.0.0.1:$PORT"

body=$(curl -s -D "$T/h" "$U/cgi-bin/local.cgi") || fail "GET local.cgi failed"
[ "$body" = "from other" ] || fail "the redirect was not served inside the server: $body"
grep -q '^X-Carried: first-hop' "$T/h" || fail "the filter's line did not survive the redirect: $(cat "$T/h")"
[ "$(grep -c '^X-Carried:' "$T/h")" = 1 ] || fail "the line came more than once: $(cat "$T/h")"

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
