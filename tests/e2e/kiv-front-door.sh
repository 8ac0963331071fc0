#!/usr/bin/env bash
# Every target a request takes comes through one door, over HTTP/1.1 and HTTP/2 alike: a
# client's path, a URL-rewrite result, a script's local redirect (from a CGI program, a FastCGI
# application, an SCGI server and php-fpm), an SSI include of each server kind, an SSI exec cgi
# and a WebDAV Destination are judged on the resource they finally reach, with the client's
# credentials. A guarded page (Basic and Digest DIRECTORY areas, a URI area) is never served to
# an anonymous client whatever spelling names it ("//private/x", "/%70rivate/x", "/./private/x");
# a rewrite result that climbs is refused; a program always runs through its server or is
# refused, and its text never reaches a reply. The server that runs a path is chosen from the
# file that runs, not from its path info: "/up/tool.sh/x.cgi" never runs tool.sh, "/e/zap.cgi/x"
# runs zap.cgi with the path info "/x", and so does a CGI area's program.
TEST_NAME="every target a request takes comes through one door"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/fpm_env.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/script_areas.bash"
command -v curl > /dev/null || fail "curl is not installed"
curl --version | grep -q HTTP2 || fail "curl has no HTTP/2"
TRALP=$B/admin/tralp/tralp
[ -x "$TRALP" ] || fail "tralp is not built"
script_areas_up

"$TRALP" -p pw "$T/basic.users" u 2> /dev/null || fail "tralp: status $?"
"$TRALP" -d -r dig -p pw "$T/digest.users" u 2> /dev/null || fail "tralp -d: status $?"
D=$T/docs
RULES=$T/rewrite.conf
cat > "$RULES" <<'EOF'
RewriteCond %{QUERY_STRING} ^p=(.*)$
RewriteRule ^/show$ /%1 [L]
EOF
NODE_EXTRA="Method = \"GET,HEAD,POST,PUT,DELETE,MKCOL,COPY,MOVE,PROPFIND\", URLRewrite = Y,
            URLRewriteConfig = \"$RULES\", Http2Flag = Y,"
CGI_SECTIONS="
*AUTHENT
bas         Type = \"Basic\",
            UserFile = \"$T/basic.users\"

*AUTHENT
dig         Type = \"Digest\",
            UserFile = \"$T/digest.users\"

*DIRECTORY
priv        Directory = \"$D/private/\",
            AuthentName = \"bas\"

*DIRECTORY
dpriv       Directory = \"$D/dpriv/\",
            AuthentName = \"dig\"

*ACCESS
nobody      Order = \"deny,allow\", Deny = \"all\", Method = \"GET, POST\"

*DIRECTORY
shut        Directory = \"$D/cgi-bin/shut/\",
            AccessName = \"nobody\"

*URI
uguard      URI = \"/uguard/\",
            SvrType = \"HTML\",
            AuthentName = \"bas\"

$SCRIPT_AREAS"
cgi_node
mkdir -p "$D/private" "$D/dpriv" "$D/uguard" "$D/s" "$D/up" "$D/e" "$D/fcgi" "$D/scgi" "$D/fpm"
echo "guarded page" > "$D/private/index.html"
echo "digest page" > "$D/dpriv/index.html"
echo "uri page" > "$D/uguard/page.html"
echo "from hello" > "$D/hello.txt"
# Programs: each source carries a mark that a reply must never show.
printf '#!/bin/sh\n# src-mark\ntouch %s/ran\nprintf "Content-Type: text/plain\\r\\n\\r\\ntool ran\\n"\n' "$T" > "$D/up/tool.sh"
printf '#!/bin/sh\n# src-mark\nprintf "Content-Type: text/plain\\r\\n\\r\\next cgi ran info=%%s\\n" "$PATH_INFO"\n' > "$D/e/zap.cgi"
printf '#!/bin/sh\n# src-mark\nprintf "Content-Type: text/plain\\r\\n\\r\\nprog ran info=%%s\\n" "$PATH_INFO"\n' > "$D/cgi-bin/prog"
# A script that hands its request on: "?to=TARGET" answers "Location: TARGET" and no Status.
printf '#!/bin/sh\n# src-mark\nprintf "Location: %%s\\r\\n\\r\\n" "${QUERY_STRING#to=}"\n' > "$D/cgi-bin/redir"
cp "$OV_SOURCE_DIR/tests/e2e/stubs/fcgi_app.py" "$D/fcgi/app.fcgi"
echo "scgi page" > "$D/scgi/page.txt"
printf '<?php // src-mark\necho "fpm page\\n";\n' > "$D/fpm/page.php"
printf '#!/bin/sh\n# src-mark\nprintf "Content-Type: text/plain\\r\\n\\r\\nguarded cgi ran\\n"\n' > "$D/private/g.cgi"
mkdir -p "$D/cgi-bin/shut"
printf '#!/bin/sh\n# src-mark\ntouch %s/ran\nprintf "Content-Type: text/plain\\r\\n\\r\\nshut out ran\\n"\n' "$T" > "$D/cgi-bin/shut/s.cgi"
printf '<?php // src-mark\nheader("Location: " . substr($_SERVER["QUERY_STRING"], 3));\n' > "$D/fpm/redir.php"
chmod 755 "$D/up/tool.sh" "$D/private/g.cgi" "$D/cgi-bin/shut/s.cgi" "$D/e/zap.cgi" "$D/cgi-bin/prog" "$D/cgi-bin/redir" "$D/fcgi/app.fcgi" "$D/fpm/"*.php

node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
script_server_ready ssisvr
script_server_ready cgisvr
[ -z "$FPM" ] || script_server_ready phpsvr
URL="http://127.0.0.1:$PORT"

# One request: "status|body" (the body's line ends as they came).
ask() {
  local proto=$1 path=$2
  shift 2
  local p=()
  [ "$proto" = h2 ] && p=(--http2-prior-knowledge)
  [ "$proto" = h2u ] && p=(--http2)
  curl -s --max-time 20 --path-as-is "${p[@]}" -w '|%{http_code}' "$@" "$URL$path"
}

# The cases, one a line: path|credentials (-: none, b: Basic, d: Digest)|status|text the body
# holds (-: anything). Every reply is checked for the programs' source mark.
run_cases() {
  local proto=$1 path cred want text out args
  while IFS='|' read -r path cred want text; do
    [ -z "$path" ] && continue
    args=()
    case $cred in b) args=(-u u:pw) ;; d) args=(--digest -u u:pw) ;; esac
    # curl 7.88.1 never sends a second request on a prior-knowledge HTTP/2 connection it reuses,
    # the answer to a Digest challenge included: its Digest exchange goes by Upgrade instead.
    local ap=$proto
    [ "$cred" = d ] && [ "$proto" = h2 ] && ap=h2u
    out=$(ask "$ap" "$path" "${args[@]}")
    [ "${out##*|}" = "$want" ] || fail "$proto $path ($cred): ${out##*|}, expected $want: ${out%|*}"
    ! grep -q src-mark <<< "$out" || fail "$proto $path ($cred) shows a program's source: ${out%|*}"
    ! grep -q 'root:' <<< "$out" || fail "$proto $path ($cred) shows a system file"
    [ "$text" = - ] || grep -qF -- "$text" <<< "$out" || fail "$proto $path ($cred): '${out%|*}' lacks '$text'"
  done
}

# The guarded targets in the spellings a client, a rewrite rule or a script may use, and what an
# anonymous client and one with credentials get. A rewrite result is a decoded path already: an
# escape in it is a byte of the name, so those spellings name no file there (404).
guarded() {
  cat <<EOF
/private/index.html|401|b|guarded page|401
//private/index.html|401|b|guarded page|401
///private//index.html|401|b|guarded page|401
/./private/index.html|401|b|guarded page|401
/private/./index.html|401|b|guarded page|401
/up/../private/index.html|401|b|guarded page|401
/%70rivate/index.html|401|b|guarded page|404
/%2e/private/index.html|401|b|guarded page|404
/dpriv/index.html|401|d|digest page|401
//dpriv/index.html|401|d|digest page|401
/./dpriv/index.html|401|d|digest page|401
/uguard/page.html|401|b|uri page|401
//uguard/page.html|401|b|uri page|401
/%75guard/page.html|401|b|uri page|404
EOF
}

# The programs in the same spellings: each runs, never shows its source (a rewrite result's
# escapes name other files, as above).
programs() {
  cat <<EOF
/cgi-bin/prog|prog ran info=|200
//cgi-bin/prog|prog ran info=|200
/./cgi-bin//prog|prog ran info=|200
/%63gi-bin/prog|prog ran info=|404
/e/zap.cgi|ext cgi ran info=|200
//e/zap.cgi|ext cgi ran info=|200
/e/%7aap.cgi|ext cgi ran info=|404
EOF
}

for proto in h1 h2; do
  [ "$(ask "$proto" /hello.txt)" = "from hello
|200" ] || fail "$proto: the node does not serve a plain file"

  # Client: the file that runs chooses its server. tool.sh is no CGI program; path info after
  # an EXT program and after a CGI area's program reaches that program.
  rm -f "$T/ran"
  run_cases "$proto" <<EOF
/up/tool.sh/x.cgi|-|404|-
/up/tool.sh/x.cgi/|-|404|-
/up//tool.sh/y.cgi|-|404|-
/e/zap.cgi/x|-|200|ext cgi ran info=/x
/e/zap.cgi/x.cgi|-|200|ext cgi ran info=/x.cgi
/e/zap.cgi/|-|200|ext cgi ran info=/
/cgi-bin/prog/extra|-|200|prog ran info=/extra
/cgi-bin/prog/extra.cgi|-|200|prog ran info=/extra.cgi
EOF
  [ ! -e "$T/ran" ] || fail "$proto: tool.sh ran as a CGI program"

  # Every guarded spelling: as the client's own path, as a rewrite result and as the local
  # redirect of each script server; with credentials the page itself.
  redirectors="/cgi-bin/redir /fcgi/app.fcgi /scgi/x ${FPM:+/fpm/redir.php}"
  while IFS='|' read -r sp anon cred page rewritten; do
    run_cases "$proto" <<EOF
$sp|-|$anon|-
/show?p=${sp#/}|-|$rewritten|-
EOF
    run_cases "$proto" <<< "$sp|$cred|200|$page"
    # Credentials answer the target the client sent, Digest ones too; the page's rules decide.
    [ "$rewritten" = 401 ] && run_cases "$proto" <<< "/show?p=${sp#/}|$cred|200|$page"
    for r in $redirectors; do
      run_cases "$proto" <<< "$r?to=$sp|-|401|-"
      run_cases "$proto" <<< "$r?to=$sp|$cred|200|$page"
    done
  done <<< "$(guarded)"

  # Programs named through every entry run through their server.
  while IFS='|' read -r sp text rewritten; do
    rtext=$text
    [ "$rewritten" = 200 ] || rtext=-
    run_cases "$proto" <<EOF
$sp|-|200|$text
/show?p=${sp#/}|-|$rewritten|$rtext
EOF
    for r in $redirectors; do run_cases "$proto" <<< "$r?to=$sp|-|200|$text"; done
  done <<< "$(programs)"

  # A rewrite result that climbs is refused as the request line would be; one that only looks
  # like a climb names a file of that name, which is not there.
  run_cases "$proto" <<EOF
/show?p=../../../../etc/passwd|-|400|-
/show?p=/../../etc/passwd|-|400|-
/show?p=./../etc/passwd|-|400|-
/show?p=%2e%2e/%2e%2e/etc/passwd|-|404|-
/show?p=up/../../etc/passwd|-|400|-
EOF
  # A local redirect that climbs never reaches a file outside the tree.
  for r in $redirectors; do
    out=$(ask "$proto" "$r?to=/../../etc/passwd")
    [ "${out##*|}" != 200 ] && ! grep -q 'root:' <<< "$out" || fail "$proto $r to a climbing path: $out"
  done
done

# SSI includes of each server kind run the program through its server (or refuse it); the
# program's text never reaches the page. A file include is judged by the URI the file has.
n=0
incs=("include virtual=\"/cgi-bin/prog\"|[prog ran info=" "include virtual=\"//cgi-bin/prog\"|[prog ran info="
  "include virtual=\"/e/zap.cgi\"|[ext cgi ran info=" "include file=\"../e/zap.cgi\"|[ext cgi ran info="
  "include file=\"../cgi-bin/prog\"|[prog ran info=" "include virtual=\"/fcgi/app.fcgi?q\"|query=q"
  "include virtual=\"/scgi/page.txt\"|scgi uri=/scgi/page.txt" "include virtual=\"/up/tool.sh/x.cgi\"|[")
[ -n "$FPM" ] && incs+=("include virtual=\"/fpm/page.php\"|[fpm page" "include file=\"../fpm/page.php\"|[fpm page")
for row in "${incs[@]}"; do
  tag=${row%%|*}
  want=${row#*|}
  n=$((n + 1))
  printf '[<!--#%s -->]' "$tag" > "$D/s/i$n.shtml"
  for proto in h1 h2; do
    rm -f "$T/ran"
    out=$(ask "$proto" "/s/i$n.shtml")
    [ "${out##*|}" = 200 ] || fail "$proto page with <!--#$tag -->: ${out##*|}"
    ! grep -q src-mark <<< "$out" || fail "$proto page with <!--#$tag --> shows the program's source: $out"
    grep -qF -- "$want" <<< "$out" || fail "$proto page with <!--#$tag -->: '${out%|*}', expected '$want'"
    [ ! -e "$T/ran" ] || fail "$proto page with <!--#$tag --> ran tool.sh"
  done
done

# An exec cgi comes through the door as an include does, with the client's credentials: the
# program runs through its CGI server when the URI reaches a CGI program, and the directive fails
# (the page's error text in its place) for anything else: a guarded program without credentials,
# a program ACCESS shuts the client out of, an executable file outside every CGI area, a script
# path with a program's name after it. A
# refused program neither runs nor shows its text.
E='[Error while processing SSI directive]'
printf '#!/bin/sh\n# src-mark\ntouch %s/ran\nprintf "Content-Type: text/plain\\r\\n\\r\\nssi area ran\\n"\n' "$T" > "$D/s/run.sh"
chmod 755 "$D/s/run.sh"
execs="/cgi-bin/prog|-|prog ran info=
//cgi-bin/./prog|-|prog ran info=
../e/zap.cgi|-|ext cgi ran info=
/private/g.cgi|-|$E
/%70rivate/g.cgi|-|$E
/private/g.cgi|b|guarded cgi ran
/cgi-bin/shut/s.cgi|-|$E
/cgi-bin/shut/s.cgi|b|$E
/up/tool.sh|-|$E
/s/run.sh|-|$E
/up/tool.sh/x.cgi|-|$E
/up//tool.sh/y.cgi|-|$E
/hello.txt|-|$E"
# An executable PHP page is PHP's to run, never a CGI program.
[ -n "$FPM" ] && execs+="
/fpm/page.php|-|$E"
n=0
while IFS='|' read -r value cred want; do
  n=$((n + 1))
  printf '[<!--#exec cgi="%s" -->]' "$value" > "$D/s/x$n.shtml"
  args=()
  [ "$cred" = b ] && args=(-u u:pw)
  for proto in h1 h2; do
    rm -f "$T/ran"
    out=$(ask "$proto" "/s/x$n.shtml" "${args[@]}")
    [ "${out##*|}" = 200 ] || fail "$proto page with exec cgi=$value ($cred): ${out##*|}"
    ! grep -q src-mark <<< "$out" || fail "$proto exec cgi=$value ($cred) shows the program's source: $out"
    [ "$(tr -d '\r\n' <<< "${out%|*}")" = "[$want]" ] || fail "$proto exec cgi=$value ($cred): '${out%|*}', expected '[$want]'"
    [ ! -e "$T/ran" ] || fail "$proto exec cgi=$value ($cred) ran a program that is no CGI program"
  done
done <<< "$execs"

# A Destination comes through the door as a target of its own: a program's name, or a guarded
# page in any spelling, is refused before anything is written.
for row in "//private/new.txt|401" "/%70rivate/new.txt|401" "/up/tool.sh/x.cgi|405" "/e/new.cgi|405"; do
  dest=${row%%|*}
  for proto in h1 h2; do
    out=$(ask "$proto" /hello.txt -X COPY -H "Destination: $dest")
    [ "${out##*|}" = "${row##*|}" ] || fail "$proto COPY to $dest: ${out##*|}, expected ${row##*|}"
  done
done
[ ! -e "$D/private/new.txt" ] && [ ! -e "$D/e/new.cgi" ] || fail "a refused Destination was written"

node_halt
script_areas_down
echo "PASS: $TEST_NAME"
