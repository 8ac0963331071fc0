#!/usr/bin/env bash
# A response-cache hit is checked again against the entry's rules: a client that the URI's
# ACCESS rule refuses gets 403 (405 for a refused method) even though the file is cached; a
# file behind an AUTHENT section, cached for a client that the section's own ACCESS rule exempts,
# is not handed from the cache to a client without that exemption or credentials (401).
TEST_NAME="cached replies are checked again against access and authentication rules"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"
command -v openssl > /dev/null || fail "openssl is not installed"

mkdir -p "$T/docs/pub" "$T/docs/priv"
head -c 3000 /dev/urandom | base64 > "$T/docs/pub/a.html"
head -c 3000 /dev/urandom | base64 > "$T/docs/priv/b.html"
touch -d '-60 sec' "$T/docs/pub/a.html" "$T/docs/priv/b.html"
printf 'u:%s:\n' "$(openssl passwd -apr1 -salt abcdefgh pw)" > "$T/users"

NODE_EXTRA='CacheEntry = 64, MaxCacheMemorySize = 4, CacheMaxFileSize = 1000000, Logging = "acc",'
NODE_SECTIONS="*LOGGING
acc         FileName = \"$T/log/access.log\",
            Format = \"%>s %U %c\"

*ACCESS
nobad       Order = \"allow,deny\", Allow = \"127.0.0.1\", DenyIf = \"X-Bad ^yes\$\",
            Method = \"GET\"

*ACCESS
trusted     Order = \"allow,deny\", AllowIf = \"X-Trusted ^yes\$\"

*AUTHENT
bas         Type = \"Basic\",
            UserFile = \"$T/users\",
            AccessName = \"trusted\"

*URI
upub        URI = \"/pub/\",
            SvrType = \"HTML\",
            AccessName = \"nobad\"

*URI
upriv       URI = \"/priv/\",
            SvrType = \"HTML\",
            AuthentName = \"bas\""
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
URL="http://127.0.0.1:$PORT"

# req WANT_STATUS WANT_SOURCE(hc|file) WHAT CURL_ARGS...: the status and whether the cache answered.
req() {
  local want=$1 source=$2 what=$3 n got last
  shift 3
  n=$(alog_lines)
  got=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$@")
  [ "$got" = "$want" ] || fail "$what: want $want, got $got"
  wait_until 10 '[ "$(alog_lines)" -gt "$n" ]' || fail "$what: no access-log record"
  last=$(alog_last_source)
  if [ "$source" = hc ]; then
    [ "$last" = hc ] || fail "$what: not from the cache: $(tail -n 1 "$T/log/access.log")"
  else
    [ "$last" != hc ] || fail "$what: answered from the cache: $(tail -n 1 "$T/log/access.log")"
  fi
}

req 200 file "first GET of /pub/a.html" "$URL/pub/a.html"
req 200 hc "second GET of /pub/a.html" "$URL/pub/a.html"
req 403 file "GET refused by DenyIf with the file cached" -H "X-Bad: yes" "$URL/pub/a.html"
req 405 file "HEAD refused by Method with the file cached" -I "$URL/pub/a.html"
req 200 hc "an admitted GET after the refusals" "$URL/pub/a.html"

req 200 file "first exempt GET of /priv/b.html" -H "X-Trusted: yes" "$URL/priv/b.html"
req 200 hc "second exempt GET" -H "X-Trusted: yes" "$URL/priv/b.html"
req 401 file "GET without exemption or credentials of the cached file" "$URL/priv/b.html"
req 401 file "GET with a wrong password" -u u:wrong "$URL/priv/b.html"
req 200 file "GET with credentials (never cacheable)" -u u:pw "$URL/priv/b.html"
node_halt
