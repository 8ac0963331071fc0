#!/usr/bin/env bash
# Digest credentials answer the target the client itself sent, over HTTP/1.1, HTTP/2 in clear
# text and HTTP/2 over TLS alike, whichever road the request then takes: a Digest-guarded page
# asked for directly, reached through a URL-rewrite result and reached through a CGI program's
# local redirect. The rules are those of the page finally reached; the uri= of the credentials is
# compared with the client's own request target, never with the path a rule or a script made of
# it. A wrong password and a uri= naming anything but the client's own target stay refused. A
# second request the node makes of one client request (a local redirect, an include) into a
# script area whose DIRECTORY section the script server checks is no replay of the first.
TEST_NAME="Digest credentials answer the client's own target on every entry and protocol"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/h2_node.bash"
command -v curl > /dev/null || fail "curl is not installed"
curl --version | grep -q HTTP2 || fail "curl has no HTTP/2"
command -v md5sum > /dev/null || fail "md5sum is not installed"
TRALP=$B/admin/tralp/tralp
[ -x "$TRALP" ] || fail "tralp is not built"
cravel_link
[ -x "$B/vold/vold" ] || fail "vold is not built"
ln -sf "$B/vold/vold" "$T/bin/vold"

"$TRALP" -d -r dig -p pw "$T/digest.users" u 2> /dev/null || fail "tralp -d: status $?"
"$TRALP" -p pw "$T/basic.users" u 2> /dev/null || fail "tralp: status $?"
"$TRALP" -d -r dig2 -p other "$T/digest2.users" u 2> /dev/null || fail "tralp -d: status $?"
D=$T/docs
mkdir -p "$D/dpriv" "$D/cgi-bin"
echo "digest page" > "$D/dpriv/index.html"
echo "other page" > "$D/dpriv/other.html"
# "?to=TARGET" answers "Location: TARGET" and no Status: a local redirect.
printf '#!/bin/sh\nprintf "Location: %%s\\r\\n\\r\\n" "${QUERY_STRING#to=}"\n' > "$D/cgi-bin/redir"
mkdir -p "$D/dsg" "$D/dcgi" "$D/bpriv" "$D/d2priv" "$D/ds"
printf '[<!--#include virtual="/dpriv/index.html" -->]' > "$D/ds/same.shtml"
printf '[<!--#include virtual="/d2priv/index.html" -->]' > "$D/ds/other.shtml"
printf '[<!--#include virtual="/dscr/page" -->]' > "$D/ds/script.shtml"
echo "basic page" > "$D/bpriv/index.html"
echo "second digest page" > "$D/d2priv/index.html"
cp "$D/cgi-bin/redir" "$D/dsg/redir"
cp "$D/cgi-bin/redir" "$D/dcgi/redir"
chmod 755 "$D/cgi-bin/redir" "$D/dsg/redir" "$D/dcgi/redir"
# A CGI area whose directory a Digest DIRECTORY section guards: the script server checks it.
mkdir -p "$D/dscr"
printf '#!/bin/sh\nprintf "Content-Type: text/plain\\r\\n\\r\\nscript page\\n"\n' > "$D/dscr/page"
chmod 755 "$D/dscr/page"
RULES=$T/rewrite.conf
cat > "$RULES" <<'EOF'
RewriteCond %{QUERY_STRING} ^p=(.*)$
RewriteRule ^/show$ /%1 [L]
EOF
H2_NODE_EXTRA="URLRewrite = Y, URLRewriteConfig = \"$RULES\","
H2_VHOST_EXTRA=", URLRewrite = Y, URLRewriteConfig = \"$RULES\""
H2_SECTIONS="
*AUTHENT
dig         Type = \"Digest\",
            UserFile = \"$T/digest.users\"

*DIRECTORY
dpriv       Directory = \"$D/dpriv/\",
            AuthentName = \"dig\"

$(cgi_sections)

*AUTHENT
dig2        Type = \"Digest\",
            UserFile = \"$T/digest2.users\"

*DIRECTORY
dscrd       Directory = \"$D/dscr/\",
            AuthentName = \"dig\"

*URI
dscru       URI = \"/dscr/\",
            SvrType = CGI,
            SvrName = cgisvr

*DIRECTORY
d2priv      Directory = \"$D/d2priv/\",
            AuthentName = \"dig2\"

*AUTHENT
bas         Type = \"Basic\",
            UserFile = \"$T/basic.users\"

*DIRECTORY
bpriv       Directory = \"$D/bpriv/\",
            AuthentName = \"bas\"

*URI
dcgiu       URI = \"/dcgi/\",
            SvrType = CGI,
            SvrName = cgisvr,
            AuthentName = \"dig\"

*SVRGROUP
ssigrp      SvrType = SSI

*SERVER
ssisvr      SvgName = ssigrp,
            MinProc = 1,
            MaxProc = 1

*URI
dssiu       URI = \"/ds/\",
            SvrType = SSI,
            SvrName = ssisvr,
            AuthentName = \"dig\"

*SVRGROUP
dgrp        SvrType = CGI,
            AuthentName = \"dig\"

*SERVER
dsvr        SvgName = dgrp,
            MinProc = 1,
            MaxProc = 1

*URI
dsgu        URI = \"/dsg/\",
            SvrType = CGI,
            SvrName = dsvr"
h2_node_up
script_server_ready cgisvr
script_server_ready dsvr
script_server_ready ssisvr

# One request: "status|body|version". proto: h1 (HTTP/1.1, clear), h2c (HTTP/2 in clear text,
# by Upgrade), h2k (HTTP/2 in clear text, prior knowledge), h2 (HTTP/2 over TLS, by ALPN).
# curl's own Digest exchange is no h2k row: the curl of Debian 12 (7.88.1) never sends a second
# request on a prior-knowledge connection it reuses, Digest's answer to the challenge included,
# and reports the challenge's 401 (later curl mends it); the hand-made rows below make one
# request a connection, so they run on h2k too.
ask() {
  local proto=$1 path=$2
  shift 2
  local p=() base=http://127.0.0.1:$PORT
  case $proto in
    h1) p=(--http1.1) ;;
    h2c) p=(--http2) ;;
    h2k) p=(--http2-prior-knowledge) ;;
    h2)
      p=(--http2 --cacert "$P/node.pem")
      base=https://127.0.0.1:$TLSPORT
      ;;
  esac
  curl -s --max-time 20 --path-as-is "${p[@]}" -w '|%{http_code}|%{http_version}' "$@" "$base$path"
}

# Rows: path|credentials (-: none, d: curl --digest u:pw, w: curl --digest u:wrong)|status|text
# the body holds (-: anything).
run_cases() {
  local proto=$1 path cred want text out args rest
  while IFS='|' read -r path cred want text; do
    [ -z "$path" ] && continue
    args=()
    case $cred in d) args=(--digest -u u:pw) ;; w) args=(--digest -u u:wrong) ;; esac
    out=$(ask "$proto" "$path" "${args[@]}")
    rest=${out%|*}
    [ "${out##*|}" = "$(want_version "$proto")" ] || fail "$proto $path: spoken over HTTP/${out##*|}"
    [ "${rest##*|}" = "$want" ] || fail "$proto $path ($cred): ${rest##*|}, expected $want: ${rest%|*}"
    [ "$text" = - ] || grep -qF -- "$text" <<< "${rest%|*}" || fail "$proto $path ($cred): '${rest%|*}' lacks '$text'"
  done
}
want_version() { case $1 in h1) echo 1.1 ;; *) echo 2 ;; esac; }

md5() { printf '%s' "$1" | md5sum | cut -d' ' -f1; }

# Digest credentials made by hand: the request goes to SENT while the credentials' uri= says
# URI (a right response for that uri=, on a fresh challenge). The status.
crafted() {
  local proto=$1 sent=$2 uri=$3 hdrs nonce opaque resp
  hdrs=$(ask "$proto" "$sent" -D - -o /dev/null | tr -d '\r')
  nonce=$(sed -n 's/^www-authenticate: Digest .*nonce="\([0-9a-f]*\)".*/\1/Ip' <<< "$hdrs")
  opaque=$(sed -n 's/^www-authenticate: Digest .*opaque="\([0-9a-f]*\)".*/\1/Ip' <<< "$hdrs")
  [ -n "$nonce" ] && [ -n "$opaque" ] || fail "$proto $sent: no Digest challenge: $hdrs"
  resp=$(md5 "$(md5 u:dig:pw):$nonce:00000001:0a1b2c3d:auth:$(md5 "GET:$uri")")
  out=$(ask "$proto" "$sent" -H "Authorization: Digest username=\"u\", realm=\"dig\", nonce=\"$nonce\", \
uri=\"$uri\", qop=auth, nc=00000001, cnonce=\"0a1b2c3d\", response=\"$resp\", opaque=\"$opaque\"")
  out=${out%|*}
  echo "${out##*|}"
}

for proto in h1 h2c h2k h2; do
  [ "$proto" = h2k ] || run_cases "$proto" <<'EOF'
/dpriv/index.html|-|401|-
/dpriv/index.html|d|200|digest page
/dpriv/index.html|w|401|-
//dpriv/index.html|d|200|digest page
/dpriv/./other.html|d|200|other page
/show?p=dpriv/index.html|-|401|-
/show?p=dpriv/index.html|d|200|digest page
/show?p=dpriv/index.html|w|401|-
/show?p=/dpriv/other.html|d|200|other page
/cgi-bin/redir?to=/dpriv/index.html|-|401|-
/cgi-bin/redir?to=/dpriv/index.html|d|200|digest page
/cgi-bin/redir?to=/dpriv/index.html|w|401|-
/cgi-bin/redir?to=//dpriv/other.html|d|200|other page
/dsg/redir?to=/dpriv/index.html|-|401|-
/dsg/redir?to=/dpriv/index.html|d|200|digest page
/dsg/redir?to=/dpriv/index.html|w|401|-
/dcgi/redir?to=/dpriv/index.html|-|401|-
/dcgi/redir?to=/dpriv/index.html|d|200|digest page
/dcgi/redir?to=/dpriv/index.html|w|401|-
/ds/same.shtml|d|200|[digest page
/dscr/page|-|401|-
/dscr/page|d|200|script page
/dscr/page|w|401|-
/cgi-bin/redir?to=/dscr/page|-|401|-
/cgi-bin/redir?to=/dscr/page|d|200|script page
/dcgi/redir?to=/dscr/page|d|200|script page
/dsg/redir?to=/dscr/page|d|200|script page
/ds/script.shtml|d|200|[script page
EOF
  # Credentials that passed the program's section open nothing of another section: the redirect
  # to a page of another Digest realm (where u has another password) or to a Basic page answers
  # as the client's own request for it does.
  if [ "$proto" != h2k ]; then
    run_cases "$proto" <<'EOF'
/d2priv/index.html|d|401|-
/dcgi/redir?to=/d2priv/index.html|d|401|-
/dsg/redir?to=/d2priv/index.html|d|401|-
EOF
    direct=$(ask "$proto" /bpriv/index.html --digest -u u:pw)
    direct=${direct%|*}
    [ "${direct##*|}" != 200 ] || fail "$proto: Digest credentials opened a Basic page"
    # An include of a page of another realm in a page the credentials opened stays closed.
    out=$(ask "$proto" /ds/other.shtml --digest -u u:pw)
    ! grep -q "second digest page" <<< "$out" || fail "$proto: an include opened a page of another realm: $out"
    for r in /dcgi/redir /dsg/redir; do
      run_cases "$proto" <<< "$r?to=/bpriv/index.html|d|${direct##*|}|-"
      run_cases "$proto" <<< "$r?to=/bpriv/index.html|-|401|-"
    done
  fi

  # uri= as the client sent its target passes (the hand-made credentials are sound); a uri= of
  # another page, of the path a rewrite rule or a script made of the target, or of the target
  # spelt otherwise, is refused.
  while IFS='|' read -r sent uri want; do
    got=$(crafted "$proto" "$sent" "$uri")
    [ "$got" = "$want" ] || fail "$proto $sent with uri=$uri: $got, expected $want"
  done <<'EOF'
/dpriv/index.html|/dpriv/index.html|200
/dpriv/index.html|/dpriv/other.html|401
/dpriv/index.html|//dpriv/index.html|401
/dpriv/index.html|/dpriv/index.html?x|401
/show?p=dpriv/index.html|/show?p=dpriv/index.html|200
/show?p=dpriv/index.html|/dpriv/index.html|401
/show?p=dpriv/index.html|/show|401
/cgi-bin/redir?to=/dpriv/index.html|/cgi-bin/redir?to=/dpriv/index.html|200
/cgi-bin/redir?to=/dpriv/index.html|/dpriv/index.html|401
/cgi-bin/redir?to=/dpriv/index.html|/cgi-bin/redir|401
EOF
done

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
