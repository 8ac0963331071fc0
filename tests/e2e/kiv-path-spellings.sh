#!/usr/bin/env bash
# Every rule is judged on the resource a request reaches, whatever spelling names it. On a node
# with WebDAV methods allowed node-wide, a DIRECTORY behind Basic authentication, a DIRECTORY
# whose ACCESS rule denies writes, a CGI area, an SSI area, a FastCGI area and an SCGI area (and
# a php-fpm area when php-fpm is installed): each spelling of those directories
# (without the trailing slash, doubled slashes, percent-encoded letters and dots in upper and
# lower hex, "." and ".." segments) gets the refusal of the canonical path for each write and
# listing method, as a request-URI and as a WebDAV Destination, and the directory is still there
# afterwards; a file moved into the CGI or the FastCGI area never runs; an SSI include of the guarded page in
# any spelling shows the directive's error text to an anonymous client and the page to one with
# credentials; each spelling, as a script's local redirect and as a URL-rewrite result, meets the
# same rule. The same holds for a file an EXT entry takes by its extension: each spelling of a
# CGI program, of a page behind Basic authentication and of one whose ACCESS rule denies writes
# (also with the extension in upper case, its dot or a letter of it percent-encoded, a ";"
# parameter, a trailing slash) gets the entry's refusal as a request-URI and as a Destination, a
# GET runs the program rather than serve its source (a path below it as its path info), and a
# name of another file (a trailing dot, an encoded ";", a path below a file that is no program)
# never reaches that file. Nor does a file's name with a
# trailing "/", as a request-URI or as a Destination, where no rule covers the file.
TEST_NAME="rules judged on the resource whatever the path's spelling"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"
command -v curl > /dev/null || fail "curl is not installed"
command -v openssl > /dev/null || fail "openssl is not installed"
source "$OV_SOURCE_DIR/tests/e2e/lib/fpm_env.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/script_areas.bash"
# The php-fpm area joins the table when php-fpm is there; the other areas are tested without it.
script_areas_up

D=$T/docs
printf 'u:%s:\n' "$(openssl passwd -apr1 -salt abcdefgh pw)" > "$T/a.users"

# A rewrite rule and a script that hand a request on to any target: the spellings go through
# those entries too.
cat > "$T/rewrite.conf" <<'EOF'
RewriteCond %{QUERY_STRING} ^p=(.*)$
RewriteRule ^/show$ /%1 [L]
EOF
NODE_EXTRA="Method = \"GET,HEAD,POST,PUT,DELETE,MKCOL,COPY,MOVE,PROPFIND\", URLRewrite = Y,
            URLRewriteConfig = \"$T/rewrite.conf\","
CGI_SECTIONS="
*ACCESS
nowrite     Order = \"deny,allow\", Deny = \"all\", Method = \"PUT,DELETE,MKCOL,COPY,MOVE,PROPFIND\"

*AUTHENT
bas         Type = \"Basic\",
            UserFile = \"$T/a.users\"

*DIRECTORY
priv        Directory = \"$D/private/\",
            AuthentName = \"bas\"

*DIRECTORY
ro          Directory = \"$D/ro/\",
            AccessName = \"nowrite\"

$SCRIPT_AREAS
sec         MimeType = \"text/plain\",
            SvrType = HTML,
            AuthentName = \"bas\"
keep        MimeType = \"text/plain\",
            SvrType = HTML,
            AccessName = \"nowrite\""
cgi_node
mkdir -p "$D/private" "$D/ro" "$D/s" "$D/up" "$D/fpm" "$D/fcgi" "$D/scgi"

# The files the EXT entries take, in a directory no other rule covers; each source carries a mark
# a reply must never show.
EXT_CGI=$(printf '#!/bin/sh\n# src-mark\nprintf "Content-Type: text/plain\\r\\n\\r\\next cgi ran\\n"\n')
EXT_SEC="ext guarded page src-mark"
EXT_KEEP="ext kept page"

# The tree every case starts from; kept() checks it is all still there, unchanged.
fresh() {
  echo "guarded page" > "$D/private/index.html"
  echo "read-only page" > "$D/ro/index.html"
  echo "ssi page" > "$D/s/plain.html"
  printf '<?php echo "fpm page\\n";\n' > "$D/fpm/page.php"
  chmod 755 "$D/fpm/page.php"
  cp "$OV_SOURCE_DIR/tests/e2e/stubs/fcgi_app.py" "$D/fcgi/app.fcgi"
  chmod 755 "$D/fcgi/app.fcgi"
  echo "scgi page" > "$D/scgi/page.txt"
  echo "from hello" > "$D/hello.txt"
  printf '#!/bin/sh\ntouch %s/ran\nprintf "Content-Type: text/plain\\r\\n\\r\\nran\\n"\n' "$T" > "$D/up/tool.sh"
  chmod 755 "$D/up/tool.sh"
  printf '#!/bin/sh\nprintf "Content-Type: text/plain\\r\\n\\r\\nprog\\n"\n' > "$D/cgi-bin/prog.cgi"
  chmod 755 "$D/cgi-bin/prog.cgi"
  rm -rf "$D/e" "$D/up/copied.txt" "$D/up/moved.txt"
  mkdir "$D/e"
  printf '%s\n' "$EXT_CGI" > "$D/e/zap.cgi"
  chmod 755 "$D/e/zap.cgi"
  printf '%s\n' "$EXT_SEC" > "$D/e/zap.sec"
  printf '%s\n' "$EXT_KEEP" > "$D/e/zap.keep"
  rm -rf "$D/private/new.txt" "$D/private/newcol" "$D/ro/new.txt" "$D/ro/newcol" "$D/cgi-bin/new.sh" \
    "$D/cgi-bin/newcol" "$D/cgi-bin/pwn" "$D/s/new.txt" "$D/fpm/new.txt" "$D/fpm/newcol" "$D/fcgi/new.txt" "$D/fcgi/newcol" "$D/fcgi/pwn" \
    "$D/scgi/new.txt" "$D/scgi/newcol" "$T/ran"
}
kept() {
  local what=$1
  [ "$(cat "$D/private/index.html" 2> /dev/null)" = "guarded page" ] || fail "$what: the guarded directory changed"
  [ "$(cat "$D/ro/index.html" 2> /dev/null)" = "read-only page" ] || fail "$what: the read-only directory changed"
  [ "$(cat "$D/s/plain.html" 2> /dev/null)" = "ssi page" ] || fail "$what: the SSI area changed"
  [ -x "$D/cgi-bin/prog.cgi" ] || fail "$what: the CGI area changed"
  grep -q 'fpm page' "$D/fpm/page.php" 2> /dev/null || fail "$what: the php-fpm area changed"
  cmp -s "$OV_SOURCE_DIR/tests/e2e/stubs/fcgi_app.py" "$D/fcgi/app.fcgi" && [ -x "$D/fcgi/app.fcgi" ] ||
    fail "$what: the FastCGI area changed"
  [ "$(cat "$D/scgi/page.txt" 2> /dev/null)" = "scgi page" ] || fail "$what: the SCGI area changed"
  [ -e "$D/hello.txt" ] && [ -e "$D/up/tool.sh" ] || fail "$what: the source of a refused request went"
  [ "$(cat "$D/e/zap.cgi" 2> /dev/null)" = "$EXT_CGI" ] && [ -x "$D/e/zap.cgi" ] || fail "$what: the CGI program changed"
  [ "$(cat "$D/e/zap.sec" 2> /dev/null)" = "$EXT_SEC" ] || fail "$what: the page behind authentication changed"
  [ "$(cat "$D/e/zap.keep" 2> /dev/null)" = "$EXT_KEEP" ] || fail "$what: the page without writes changed"
  local f
  for f in private/new.txt private/newcol ro/new.txt ro/newcol cgi-bin/new.sh cgi-bin/newcol cgi-bin/pwn s/new.txt \
    fpm/new.txt fpm/newcol fcgi/new.txt fcgi/newcol fcgi/pwn scgi/new.txt scgi/newcol up/copied.txt up/moved.txt; do
    [ ! -e "$D/$f" ] || fail "$what: $f was created"
  done
}

printf '#!/bin/sh\nprintf "Location: %%s\\r\\n\\r\\n" "${QUERY_STRING#to=}"\n' > "$D/cgi-bin/redir"
chmod 755 "$D/cgi-bin/redir"

node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
script_server_ready ssisvr
script_server_ready cgisvr
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
URL="http://127.0.0.1:$PORT"
if [ -n "$FPM" ]; then
  fresh
  wait_until 20 '[ "$(curl -s "$URL/fpm/page.php")" = "fpm page" ]' || fail "the php-fpm area's page: $(curl -s "$URL/fpm/page.php")"
fi

code() {
  local m=$1 p=$2
  shift 2
  curl -s -o /dev/null --max-time 10 -w '%{http_code}' --path-as-is -X "$m" "$@" "$URL$p"
}

# The spellings of one directory NAME ("private", "ro", "cgi-bin", "s", ...), one per line: the
# spelling and the status it gets instead of the canonical one as a request-URI and as a
# Destination ("-": the same as the canonical path). An encoded '/' is not taken on this port
# (404); a Destination refuses any ".." (400).
spellings() {
  local n=$1 first=${1:0:1} rest=${1:1}
  local hexlow hexup
  hexlow=$(printf '%%%02x' "'$first")
  hexup=$(printf '%%%02X' "'$first")
  cat <<EOF
/$n|-|-
/$n/|-|-
//$n|-|-
///$n//|-|-
/$hexlow$rest|-|-
/$hexup$rest|-|-
/./$n|-|-
/%2e/$n|-|-
/%2E/$n|-|-
/$n/.|-|-
/up/../$n|-|400
/up/%2e%2e/$n|-|400
/up/%2E%2E/$n|-|400
/up/.%2e/$n|-|400
/%2f$n|404|-
/%2F$n|404|-
EOF
}

# One case a line on standard input: method|path|Destination|extra header|status. Each request
# gets its status and leaves the tree as fresh() made it.
run_cases() {
  local method path dest extra w got args
  while IFS='|' read -r method path dest extra w; do
    args=()
    [ -n "$dest" ] && args+=(-H "Destination: $dest")
    [ -n "$extra" ] && args+=(-H "$extra")
    [ "$method" = PUT ] && args+=(--data-binary evil)
    got=$(code "$method" "$path" "${args[@]}")
    [ "$got" = "$w" ] || fail "$method $path${dest:+ to $dest}: $got, expected $w"
    kept "$method $path${dest:+ to $dest}"
  done
}

# Per directory: the status of every write and listing method on it (the canonical refusal).
#   private: Basic authentication (401); ro: ACCESS denies writes (403); cgi-bin, s, fcgi, scgi
#   and fpm: another server's area, whose methods do not include WebDAV's (405).
for row in private:401 ro:403 cgi-bin:405 s:405 fcgi:405 scgi:405 ${FPM:+fpm:405}; do
  name=${row%%:*}
  want=${row##*:}
  while IFS='|' read -r sp as_uri as_dest; do
    wu=$want
    wd=$want
    [ "$as_uri" != - ] && wu=$as_uri
    [ "$as_dest" != - ] && wd=$as_dest
    base=${sp%/}
    fresh
    run_cases <<CASES
DELETE|$sp|||$wu
PROPFIND|$sp||Depth: 1|$wu
PUT|$base/new.txt|||$wu
MKCOL|$base/newcol|||$wu
COPY|/hello.txt|$sp|Overwrite: T|$wd
COPY|/hello.txt|$base/new.txt||$wd
MOVE|/hello.txt|$base/new.txt||$wd
CASES
  done <<< "$(spellings "$name")"
done

# The same spellings as a script's local redirect (Location, without a Status) and as a
# URL-rewrite result: a redirect is judged as the request-URI is; a rewrite result is a decoded
# path already, so an escape in it is a byte of a name no file has (404), and never the file.
#   private: 401; ro: its page; cgi-bin: the program runs, its source never shows.
fresh
for row in "private|index.html|401|" "ro|index.html|200|read-only page" "cgi-bin|prog.cgi|200|prog"; do
  IFS='|' read -r name file want body <<< "$row"
  while IFS='|' read -r sp as_uri as_dest; do
    target=${sp%/}/$file
    wr=$want
    [ "$as_uri" != - ] && wr=$as_uri
    ww=$want
    case $sp in *%*) ww=404 ;; esac
    for via in "/cgi-bin/redir?to=$target|$wr" "/show?p=${target#/}|$ww"; do
      path=${via%|*}
      w=${via##*|}
      out=$(curl -s --max-time 10 --path-as-is -w '|%{http_code}' "$URL$path")
      [ "${out##*|}" = "$w" ] || fail "GET $path: ${out##*|}, expected $w"
      ! grep -q '#!/bin/sh' <<< "$out" || fail "GET $path shows the program's source"
      [ "$w" != 200 ] || [ "${out%|*}" = "$body"$'\n' ] || fail "GET $path: '${out%|*}', expected '$body'"
    done
  done <<< "$(spellings "$name")"
done
kept "the redirects and rewrites"

# A file moved into the CGI or the FastCGI area under any spelling of its Destination is refused,
# so the attacker's program never runs.
fresh
for dest in //cgi-bin/pwn /%63gi-bin/pwn /./cgi-bin/pwn "http://127.0.0.1:$PORT//cgi-bin/pwn" //fcgi/pwn /%66cgi/pwn \
  /./fcgi/pwn "http://127.0.0.1:$PORT//fcgi/pwn"; do
  got=$(code MOVE /up/tool.sh -H "Destination: $dest")
  [ "$got" = 405 ] || fail "MOVE of a script to $dest: $got, expected 405"
  kept "MOVE /up/tool.sh to $dest"
  for area in cgi-bin fcgi; do curl -s -o /dev/null --max-time 10 "$URL/$area/pwn" || true; done
  [ ! -e "$T/ran" ] || fail "a script moved to $dest ran"
done

# The spellings of the file zap.EXT of /e/ that name that file, one per line: the spelling, the
# status it gets instead of the entry's refusal as a request-URI and as a Destination ("-": the
# same), and what a GET gets instead of the canonical reply ("-": the same; "absent": the entry's
# refusal, or 404 where the file would be served; "nofile": that, or 404 for a name that is no
# directory, never the file; "slash": what the entry gives a name of its file with a trailing
# '/'). The extension is matched without regard to case, so the upper-case one is the entry's
# too, but names no file here. A trailing slash is judged by the entry of the segment before it,
# like the file, but names no file the WebDAV methods or the static server act on; an encoded '/'
# is not taken on this port as a request-URI. A Destination keeps a ';' in the name, which is
# then another file's ("none": that spelling is tried as a request-URI only).
ext_spellings() {
  local ext=$1 f=zap.$1 up=${1^^} e1=${1:0:1} erest=${1:1} el eu
  el=$(printf '%%%02x' "'$e1")
  eu=$(printf '%%%02X' "'$e1")
  cat <<EOF
/e/$f|-|-|-
//e//$f|-|-|-
/e/./$f|-|-|-
/./e/$f|-|-|-
/up/../e/$f|-|400|-
/up/%2e%2e/e/$f|-|400|-
/%65/$f|-|-|-
/e/%7aap.$ext|-|-|-
/e/%7Aap.$ext|-|-|-
/e/zap%2e$ext|-|-|-
/e/zap%2E$ext|-|-|-
/e/zap.$el$erest|-|-|-
/e/zap.$eu$erest|-|-|-
/e/zap.$up|-|-|absent
/e/$f;p=1|-|none|-
/e/$f/|-|-|slash
/e/$f%2f|404|-|nofile
EOF
}

# Per EXT entry: the status of every write and listing method on its file, what a GET of it
# gets ("=text": 200 with that body) and what a GET of it with a trailing '/' gets.
#   cgi: the CGI server's, whose methods do not include WebDAV's (405), and the program runs,
#   with a trailing '/' too (as its path info);
#   sec: Basic authentication (401), before anything is looked up;
#   keep: ACCESS denies writes (403), reads are served, but "zap.keep/" is no directory (404).
for row in "cgi|405|=ext cgi ran|=ext cgi ran" "sec|401|401|401" "keep|403|=$EXT_KEEP|404"; do
  IFS='|' read -r ext want get slashget <<< "$row"
  while IFS='|' read -r sp as_uri as_dest as_get; do
    wu=$want
    wd=$want
    wg=$get
    [ "$as_uri" != - ] && wu=$as_uri
    [ "$as_dest" != - ] && wd=$as_dest
    [ "$as_get" != - ] && [ "${get:0:1}" = = ] && wg=404
    [ "$as_get" = nofile ] && wg="$wg 404"
    [ "$as_get" = slash ] && wg=$slashget
    fresh
    out=$(curl -s --max-time 10 --path-as-is -w '|%{http_code}' "$URL$sp")
    ! grep -q src-mark <<< "$out" || fail "GET $sp shows the source: ${out%|*}"
    case $wg in
      =*) [ "$out" = "${wg#=}
|200" ] || fail "GET $sp: '$out', expected '${wg#=}'" ;;
      *) [[ " $wg " == *" ${out##*|} "* ]] || fail "GET $sp: ${out##*|}, expected $wg" ;;
    esac
    run_cases <<CASES
DELETE|$sp|||$wu
PROPFIND|$sp||Depth: 0|$wu
PUT|$sp|||$wu
MKCOL|$sp|||$wu
COPY|$sp|/up/copied.txt||$wu
MOVE|$sp|/up/moved.txt||$wu
CASES
    [ "$wd" = none ] || run_cases <<CASES
COPY|/hello.txt|$sp|Overwrite: T|$wd
MOVE|/hello.txt|$sp|Overwrite: T|$wd
CASES
  done <<< "$(ext_spellings "$ext")"
  # Names of other files, which are not there: a trailing dot (a name of its own here), an encoded
  # ';' (part of the name), a blank, a path below the file. None reaches the file.
  # A path below the file is the path info of the program an EXT entry takes: the program runs
  # with it (the CGI server's methods are not WebDAV's, 405); below any other file it names
  # nothing.
  for sp in "/e/zap.$ext." "/e/zap.$ext%3bp" "/e/zap.$ext%20" "/e/zap.$ext/x"; do
    fresh
    wg=404
    wm=404
    [ "$ext" = cgi ] && [ "$sp" = /e/zap.cgi/x ] && wg="ext cgi ran" && wm=405
    out=$(curl -s --max-time 10 --path-as-is -w '|%{http_code}' "$URL$sp")
    ! grep -q src-mark <<< "$out" || fail "GET $sp shows the source: $out"
    if [ "$wg" = 404 ]; then
      [ "${out##*|}" = 404 ] || fail "GET $sp: $out"
    else
      [ "$out" = "$wg
|200" ] || fail "GET $sp: '$out', expected '$wg'"
    fi
    run_cases <<CASES
DELETE|$sp|||$wm
PROPFIND|$sp||Depth: 0|$wm
COPY|$sp|/up/copied.txt||$wm
MOVE|$sp|/up/moved.txt||$wm
CASES
  done
done
[ "$(curl -s --max-time 10 -u u:pw "$URL/e/zap.sec")" = "$EXT_SEC" ] || fail "GET of the page behind authentication with credentials"

# A file no rule covers, named with a trailing '/' (a collection's name): the request-URI names
# nothing (404; a PUT has no parent collection, 409; MKCOL finds the name taken, 405) and a
# Destination conflicts with the file there (409); the file itself is never removed, overwritten
# or moved for it.
TOOL=$(cat "$D/up/tool.sh")
for sp in /hello.txt/ //hello.txt// /hello.txt///; do
  fresh
  run_cases <<CASES
DELETE|$sp|||404
PROPFIND|$sp||Depth: 0|404
PUT|$sp|||409
MKCOL|$sp|||405
COPY|$sp|/up/copied.txt||404
MOVE|$sp|/up/moved.txt||404
COPY|$sp|/up/tool.sh|Overwrite: T|404
MOVE|$sp|/up/tool.sh|Overwrite: T|404
CASES
  [ "$(cat "$D/hello.txt")" = "from hello" ] || fail "$sp: the file changed"
  [ "$(cat "$D/up/tool.sh")" = "$TOOL" ] || fail "$sp: the Destination changed"
done
for dest in /up/tool.sh/ /up/tool.sh%2f //up//tool.sh// /up/copied.txt%2f; do
  fresh
  run_cases <<CASES
COPY|/hello.txt|$dest|Overwrite: T|409
MOVE|/hello.txt|$dest|Overwrite: T|409
CASES
  [ "$(cat "$D/up/tool.sh")" = "$TOOL" ] || fail "$dest: the Destination changed"
done

# The rules still let through what they allow: GET of the read-only directory, the guarded one
# with credentials, a listing with them.
[ "$(curl -s --max-time 10 "$URL/ro/index.html")" = "read-only page" ] || fail "GET under the ACCESS rule refused"
[ "$(code GET /private/index.html)" = 401 ] || fail "anonymous GET of the guarded page is not 401"
[ "$(curl -s --max-time 10 -u u:pw "$URL/private/index.html")" = "guarded page" ] ||
  fail "GET of the guarded page with credentials"
[ "$(code PROPFIND /private -u u:pw -H 'Depth: 0')" = 207 ] || fail "PROPFIND of the guarded directory with credentials"
[ "$(curl -s --max-time 10 "$URL/cgi-bin/prog.cgi")" = prog ] || fail "the CGI area does not serve its program"
out=$(curl -s --max-time 20 "$URL/fcgi/app.fcgi?q")
grep -q 'query=q' <<< "$out" || fail "the FastCGI area does not serve its application: $out"
out=$(curl -s --max-time 10 "$URL/scgi/page.txt")
[ "$out" = "scgi uri=/scgi/page.txt body=0" ] || fail "the SCGI area does not reach its server: $out"
if [ -n "$FPM" ]; then
  [ "$(curl -s --max-time 10 "$URL/fpm/page.php")" = "fpm page" ] || fail "the php-fpm area does not serve its page"
fi

# SSI: an include names the guarded page in every spelling; an anonymous client sees the
# directive's error text (or the page's own errmsg), one with credentials sees the page.
E="[Error while processing SSI directive]"
n=0
for tag in 'include virtual="/private/index.html"' 'include virtual="/private/./index.html"' \
  'include virtual="//private/index.html"' 'include virtual="/%70rivate/index.html"' \
  'include virtual="/%2e/private/index.html"' 'include virtual="/s/../private/index.html"' \
  'include virtual="../private/index.html"' 'include file="../private/index.html"' \
  'fsize virtual="/private/index.html"' 'flastmod virtual="//private/index.html"'; do
  n=$((n + 1))
  printf '[<!--#%s -->]' "$tag" > "$D/s/p$n.shtml"
  printf '<!--#config errmsg="refused" -->[<!--#%s -->]' "$tag" > "$D/s/q$n.shtml"
  out=$(curl -s --max-time 10 "$URL/s/p$n.shtml")
  [ "$out" = "[$E]" ] || fail "anonymous page with <!--#$tag -->: '$out'"
  out=$(curl -s --max-time 10 "$URL/s/q$n.shtml")
  [ "$out" = "[refused]" ] || fail "anonymous page with <!--#$tag --> and its own errmsg: '$out'"
  out=$(curl -s --max-time 10 -u u:pw "$URL/s/p$n.shtml")
  [ "$out" != "[$E]" ] || fail "page with <!--#$tag --> and good credentials shows the error"
  case $tag in
    include*index.html*) [ "$out" = "[guarded page
]" ] || fail "page with <!--#$tag --> and good credentials: '$out'" ;;
  esac
done
printf '[<!--#include virtual="/ro/index.html" -->]' > "$D/s/ro.shtml"
[ "$(curl -s --max-time 10 "$URL/s/ro.shtml")" = "[read-only page
]" ] || fail "an include of a page only writes are denied on is refused"

node_halt
script_areas_down
echo "PASS: $TEST_NAME"
